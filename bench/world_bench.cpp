// World step at the limits: 5000 active bodies, 5000 active shapes and 1000
// candidate pairs with handlers, and the grid lookups of the collision pass on
// their own, on the engine library.
#include "bench_engine.h"

#include "body.h"
#include "collision.h"
#include "config.h"
#include "eapi_C.h"
#include "grid.h"
#include "shape.h"
#include "world.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr unsigned NUM_BODIES = 5000;
constexpr unsigned NUM_PAIRS = 1000;
constexpr int SPACING = 20, SIDE = 10, COLS = 80;

int handler_calls;

int count_contact(Shape *, Shape *, int, BB *, intptr_t)
{
    handler_calls++;
    return 0;
}

// What the scene holds.
enum scene_parts { MOVING = 1, SHAPES = 2, HANDLERS = 4 };

// 5000 bodies under the world's root. With SHAPES, each has a 10 x 10 shape
// 20 units from its neighbours: 4000 of group "a", and 1000 of group "b" that
// lie on an "a" shape each, giving the 1000 candidate pairs that the handler
// of (a, b) hears of at every step; (b, c) makes the "b" shapes active too.
// With MOVING, the bodies drift together under the built-in step function.
struct step_scene {
    World *world;
    std::vector<Shape *> shapes;

    explicit step_scene(unsigned parts)
    {
        bench_engine_pools();
        world = world_new("bench", 10, {-200, 1800, -200, 1200}, 40, 0);
        const unsigned num_a = NUM_BODIES - NUM_PAIRS;
        for (unsigned i = 0; i < NUM_BODIES; i++) {
            unsigned spot = i < num_a ? i : (i - num_a) * (num_a / NUM_PAIRS);
            vect_f pos = {static_cast<float>(spot % COLS * SPACING), static_cast<float>(spot / COLS * SPACING)};
            Body *b = NewBody(world, pos);
            if (parts & MOVING) // all alike, so that the same pairs touch at every step
                bench_set_motion(b, {1, 0.5f});
            if (parts & SHAPES)
                shapes.push_back(NewShape(b, {0, 0}, {0, SIDE, 0, SIDE}, i < num_a ? "a" : "b"));
        }
        if (parts & HANDLERS) {
            Collide(world, "a", "b", count_contact, 1, 0, 0);
            Collide(world, "b", "c", count_contact, 1, 0, 0);
        }
    }
    ~step_scene()
    {
        world_kill(world);
        world_free(world);
    }
};

void run_steps(benchmark::State &state, unsigned parts)
{
    step_scene s(parts);
    world_step(s.world, bench_lua()); // the contacts begin
    handler_calls = 0;
    for (auto _ : state)
        world_step(s.world, bench_lua());
    // The scene is as described only while every step reports the 1000 pairs.
    if ((parts & HANDLERS) && handler_calls != static_cast<int>(NUM_PAIRS * state.iterations()))
        state.SkipWithError("the scene did not keep its 1000 touching pairs");
}

void BM_step_bodies(benchmark::State &state) { run_steps(state, MOVING); }
void BM_step_shapes(benchmark::State &state) { run_steps(state, SHAPES | HANDLERS); }
void BM_step_shapes_without_handlers(benchmark::State &state) { run_steps(state, SHAPES); }
void BM_step_all(benchmark::State &state) { run_steps(state, MOVING | SHAPES | HANDLERS); }

// The lookups that the collision pass makes, one per active shape with its
// search box, and nothing else.
void BM_grid_lookups(benchmark::State &state)
{
    step_scene s(SHAPES | HANDLERS);
    const int d = config.collision_dist;
    void *found[MAX_CANDIDATES];
    for (auto _ : state) {
        for (Shape *sh : s.shapes) {
            const BB &a = sh->go.area;
            unsigned n = grid_lookup(&s.world->grid, {a.l - d, a.r + d, a.b - d, a.t + d}, found,
                                     MAX_CANDIDATES, shape_filter);
            benchmark::DoNotOptimize(n);
        }
    }
}

} // namespace

BENCHMARK(BM_step_bodies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_shapes_without_handlers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_all)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_grid_lookups)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
