// POSIX getopt without argument permutation: scanning ends at the first word
// that is not an option, at a lone "-", or after "--".
#include "common.h"

#include <cstdio>
#include <cstring>

int optind = 1;
int opterr = 1;
int optopt;
int optreset;
char *optarg;

namespace {

const char *place = ""; // scan position inside the current word

} // namespace

int getopt_bsd(int argc, char *const *argv, const char *optstring)
{
    if (optreset || !*place) {
        optreset = 0;
        if (optind >= argc || argv[optind][0] != '-') {
            place = "";
            return -1;
        }
        if (argv[optind][1] == '\0') { // a lone "-" is an operand
            place = "";
            return -1;
        }
        if (argv[optind][1] == '-' && argv[optind][2] == '\0') {
            ++optind;
            place = "";
            return -1;
        }
        place = argv[optind] + 1;
    }

    optopt = static_cast<unsigned char>(*place++);
    const char *entry = optopt == ':' ? nullptr : strchr(optstring, optopt);
    if (!entry) {
        if (!*place)
            ++optind;
        if (opterr && *optstring != ':')
            fprintf(stderr, "unknown option -- %c\n", optopt);
        return '?';
    }

    if (entry[1] != ':') {
        optarg = nullptr;
        if (!*place)
            ++optind;
        return optopt;
    }

    if (*place) {
        optarg = const_cast<char *>(place);
    } else if (++optind >= argc) {
        place = "";
        if (*optstring == ':')
            return ':';
        if (opterr)
            fprintf(stderr, "option requires an argument -- %c\n", optopt);
        return '?';
    } else {
        optarg = argv[optind];
    }
    place = "";
    ++optind;
    return optopt;
}
