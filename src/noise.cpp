// Gradient noise: a bank of rotated tables of random unit gradients, one
// octave of lattice noise and the fractal sum of octaves.
#include "noise.h"

#include "common.h"

#include <cmath>

namespace {

constexpr unsigned char perm[256] = {
    225, 155, 210, 108, 175, 199, 221, 144, 203, 116, 70,  213, 69,  158, 33,  252,
    5,   82,  173, 133, 222, 139, 174, 27,  9,   71,  90,  246, 75,  130, 91,  191,
    169, 138, 2,   151, 194, 235, 81,  7,   25,  113, 228, 159, 205, 253, 134, 142,
    248, 65,  224, 217, 22,  121, 229, 63,  89,  103, 96,  104, 156, 17,  201, 129,
    36,  8,   165, 110, 237, 117, 231, 56,  132, 211, 152, 20,  181, 111, 239, 218,
    170, 163, 51,  172, 157, 47,  80,  212, 176, 250, 87,  49,  99,  242, 136, 189,
    162, 115, 44,  43,  124, 94,  150, 16,  141, 247, 32,  10,  198, 223, 255, 72,
    53,  131, 84,  57,  220, 197, 58,  50,  208, 11,  241, 28,  3,   192, 62,  202,
    18,  215, 153, 24,  76,  41,  15,  179, 39,  46,  55,  6,   128, 167, 23,  188,
    106, 34,  187, 140, 164, 73,  112, 182, 244, 195, 227, 13,  35,  77,  196, 185,
    26,  200, 226, 119, 31,  123, 168, 125, 249, 68,  183, 230, 177, 135, 160, 180,
    12,  1,   243, 148, 102, 166, 38,  238, 251, 37,  240, 126, 64,  74,  161, 40,
    184, 149, 171, 178, 101, 66,  29,  59,  146, 61,  254, 107, 42,  86,  154, 4,
    236, 232, 120, 21,  233, 209, 45,  98,  193, 114, 78,  19,  206, 14,  118, 127,
    48,  79,  147, 85,  30,  207, 219, 54,  88,  234, 190, 122, 95,  67,  143, 109,
    137, 214, 145, 93,  92,  100, 245, 0,   216, 186, 60,  83,  105, 97,  204, 52,
};

constexpr double TWO_PI = 6.283185307179586;
constexpr int TABLE_FLOATS = NOISE_GRADIENTS * 3;

float gradientBank[NOISE_TABLES * TABLE_FLOATS];

float unit_draw()
{
    return static_cast<float>(rand_eglibc() & 0x7FFFFFFF) / 2147483648.0f;
}

// The lattice cell of one coordinate: the index of its lower corner (mod 256,
// which is all the lattice reads) and the offsets from both corners. Works on
// the float's own floor, so coordinates beyond the int range or not finite
// never reach an int conversion.
struct axis_t {
    int i;
    float f0, f1, w;
};

axis_t axis_of(float v)
{
    axis_t a;
    float fl = std::floor(v);
    a.f0 = v - fl;
    a.f1 = a.f0 - 1.0f;
    a.w = (3.0f - 2.0f * a.f0) * (a.f0 * a.f0);
    double m = std::isfinite(fl) ? std::fmod(static_cast<double>(fl), 256.0) : 0.0;
    a.i = static_cast<int>(m);
    if (a.i < 0)
        a.i += 256;
    return a;
}

float lerp(float a, float b, float w)
{
    return a + (b - a) * w;
}

} // namespace

float *gradientTab = gradientBank;

float vector_length(float *a)
{
    float sum = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

float mutiply_and_sum_vectors(float *vector1, float *vector2)
{
    float sum = 0.0f;
    for (int i = 0; i < 3; i++)
        sum += vector1[i] * vector2[i];
    return sum;
}

void multiply_vector_with_matrix(float *vector, float *matrix)
{
    float result[3];
    for (int row = 0; row < 3; row++)
        result[row] = mutiply_and_sum_vectors(matrix + 3 * row, vector);
    for (int i = 0; i < 3; i++)
        vector[i] = result[i];
}

void rotate_vector(float *vector, float *axis, float angle)
{
    float len = vector_length(axis);
    if (!(len > 0.0f))
        return;
    float c = static_cast<float>(std::cos(-static_cast<double>(angle)));
    float s = static_cast<float>(std::sin(-static_cast<double>(angle)));
    float x = axis[0] / len, y = axis[1] / len, z = axis[2] / len;
    float t = 1.0f - c;
    float matrix[9] = {
        (1.0f - x * x) * c + x * x, x * y * t - z * s,          x * z * t + y * s,
        x * y * t + z * s,          (1.0f - y * y) * c + y * y, y * z * t - x * s,
        x * z * t - y * s,          y * z * t + x * s,          (1.0f - z * z) * c + z * z,
    };
    multiply_vector_with_matrix(vector, matrix);
}

void gradientTabInitTab(int seed, float *table)
{
    srand_eglibc(static_cast<unsigned>(seed));
    for (int i = 0; i < NOISE_GRADIENTS; i++) {
        float u = unit_draw();
        float z = static_cast<float>(1.0 - 2.0 * static_cast<double>(u));
        float r = std::sqrt(1.0f - z * z);
        float theta = static_cast<float>(static_cast<double>(unit_draw()) * TWO_PI);
        float *g = table + 3 * i;
        g[0] = std::cos(theta) * r;
        g[1] = std::sin(theta) * r;
        g[2] = z;
    }
}

void gradientTabInit(int seed)
{
    gradientTab = gradientBank;
    float axes[TABLE_FLOATS];
    gradientTabInitTab(seed + 1, axes);
    for (int i = 0; i < NOISE_TABLES; i++) {
        float *table = gradientBank + i * TABLE_FLOATS;
        // Every table starts from the same draws, which also leaves the
        // generator where the base table's draws leave it.
        gradientTabInitTab(seed, table);
        float angle = static_cast<float>(i * TWO_PI / NOISE_TABLES);
        for (int j = 0; j < NOISE_GRADIENTS; j++)
            rotate_vector(table + 3 * j, axes + 3 * j, angle);
    }
}

void rotate_gradients(float angle)
{
    // Reduced as a double, so no angle (negative, huge or NaN) selects a
    // table outside the bank.
    double turns = static_cast<double>(1000.0f * angle) / TWO_PI;
    double index = std::isfinite(turns) ? std::fmod(std::trunc(turns), NOISE_TABLES) : 0.0;
    int i = static_cast<int>(index);
    if (i < 0)
        i += NOISE_TABLES;
    gradientTab = gradientBank + i * TABLE_FLOATS;
}

float glattice(int ix, int iy, int iz, float fx, float fy, float fz)
{
    const float *g = gradientTab + 3 * perm[(ix + perm[(iy + perm[iz & 255]) & 255]) & 255];
    return (g[0] * fx + g[1] * fy) + g[2] * fz;
}

float noise(float x, float y, float z)
{
    static bool built = false;
    if (!built) {
        gradientTabInit(NOISE_SEED);
        built = true;
    }
    axis_t ax = axis_of(x), ay = axis_of(y), az = axis_of(z);
    int ix = ax.i, iy = ay.i, iz = az.i;

    float plane[2];
    for (int k = 0; k < 2; k++) {
        float fz = k ? az.f1 : az.f0;
        float row[2];
        for (int j = 0; j < 2; j++) {
            float fy = j ? ay.f1 : ay.f0;
            float v0 = glattice(ix, iy + j, iz + k, ax.f0, fy, fz);
            float v1 = glattice(ix + 1, iy + j, iz + k, ax.f1, fy, fz);
            row[j] = lerp(v0, v1, ax.w);
        }
        plane[k] = lerp(row[0], row[1], ay.w);
    }
    float value = lerp(plane[0], plane[1], az.w);
    return static_cast<float>((static_cast<double>(value) + 0.7) * 0.71428573);
}

float fractal(float x, float y, float z, float s, int octaves)
{
    float sum = 0.0f;
    for (int i = 0; i < octaves; i++) {
        float scale = std::pow(2.0f, static_cast<float>(i));
        float m = scale * s;
        sum += noise(m * x, m * y, m * z) / scale;
        // From octave 128 on the scale is infinite and every term NaN; the
        // sum stays NaN, so the remaining octaves need not be evaluated.
        if (std::isnan(sum))
            break;
    }
    return 0.5f * sum;
}
