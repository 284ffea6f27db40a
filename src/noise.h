// Gradient (lattice) noise in three dimensions and its fractal sum, from a
// fixed bank of rotated gradient tables.
#pragma once

constexpr int NOISE_GRADIENTS = 256;
constexpr int NOISE_TABLES = 1000;
// The seed of the gradient bank; the axes of rotation use the next one.
constexpr int NOISE_SEED = 12347;

// Sum of `octaves` octaves of noise at doubling frequencies and halving
// weights, times 0.5; 0 for no octaves.
float fractal(float x, float y, float z, float s, int octaves);
// One octave, about 0 to 1. The first call builds the bank, which re-seeds
// the engine's generator.
float noise(float x, float y, float z);
float glattice(int ix, int iy, int iz, float fx, float fy, float fz);
void gradientTabInit(int seed);
void gradientTabInitTab(int seed, float *table);
// Selects the table rotated by `angle` (radians, >= 0) of the bank.
void rotate_gradients(float angle);

float vector_length(float *a);
float mutiply_and_sum_vectors(float *vector1, float *vector2);
void multiply_vector_with_matrix(float *vector, float *matrix);
void rotate_vector(float *vector, float *axis, float angle);

// The current table (256 gradients of x, y, z).
extern float *gradientTab;
