// bench/gltf_bench: load speed of core/gltf beside tinygltf, on the same
// GLB bytes in the same run.
//
// Usage: gltf_bench [file.glb (default bench/asset/bench-character.glb)] [runs (default 20)]
//
// The default file is the asset pipeline's heavy character: one skinned
// mesh of tens of thousands of vertices with a painted PNG atlas, its
// skeleton and the thirteen clips. Both readers load it from memory: the
// GLB container, the JSON text and every collection, with the buffer copied
// out of the file. Neither decodes the PNG (our reader only records where
// it lies; tinygltf is given an image loader that keeps nothing).
//
// Printed: MB/s of GLB bytes per reader, best and median of the runs (the
// readers take turns run by run), and our speed as a ratio of tinygltf's.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "core/gltf.h"
#include "core/logger.h"
#include "core/memory.h"

#include "bench/bench_args.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// -- definitions ------------------------------------------------------------

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static bool skip_image(tinygltf::Image *, const int, std::string *, std::string *, int, int,
                       const unsigned char *, int, void *)
{
    return true;
}

// Parse with our reader; the mesh count, -1 on failure.
static int load_ours(std::vector<unsigned char> &bytes, size_t *nr_animations)
{
    auto *gd = (struct gltf_data *)mem_alloc(sizeof(struct gltf_data), .zero = 1);
    cerr err = gltf_bin_parse(bytes.data(), bytes.size(), gd);
    int meshes = cerr_failed(err) ? -1 : gltf_get_meshes(gd);
    *nr_animations = darray_count(gd->animations);
    gltf_free(gd);
    return meshes;
}

// Parse with tinygltf; the mesh count, -1 on failure.
static int load_tinygltf(const std::vector<unsigned char> &bytes, size_t *nr_animations)
{
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(skip_image, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    if (!loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(),
                                     (unsigned int)bytes.size()))
        return -1;
    *nr_animations = model.animations.size();
    return (int)model.meshes.size();
}

struct timing {
    const char          *name;
    std::vector<double> runs;
};

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    struct bench_args args = bench_args_start(argc, argv);
    const char *path = bench_arg_string(&args, VORN_BENCH_ASSETS "/bench-character.glb");
    int runs = bench_arg_int(&args, 20, 1, INT_MAX);
    if (!bench_args_end(&args, "[file.glb] [runs >= 1]"))
        return 2;
    // The reader's debug lines would be timed too.
    log_floor = LOG_WARNING;

    std::ifstream f(path, std::ios::binary);
    if (!f) {
        fprintf(stderr, "can't open %s\n", path);
        return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    double mb = (double)bytes.size() / 1e6;

    // Both readers must see the same document.
    size_t ours_anis = 0, peer_anis = 0;
    int ours_meshes = load_ours(bytes, &ours_anis);
    int peer_meshes = load_tinygltf(bytes, &peer_anis);
    if (ours_meshes < 0 || peer_meshes < 0) {
        fprintf(stderr, "%s: a reader refused the file (ours %d, tinygltf %d)\n", path,
                ours_meshes, peer_meshes);
        return 1;
    }
    printf("%s: %.2f MB, %d meshes, %zu animations (tinygltf: %d, %zu)\n", path, mb,
           ours_meshes, ours_anis, peer_meshes, peer_anis);

    timing ours = { "core/gltf", {} }, peer = { "tinygltf", {} };
    for (int r = 0; r < runs; r++) {
        size_t n;
        auto t0 = std::chrono::steady_clock::now();
        load_ours(bytes, &n);
        ours.runs.push_back(seconds_since(t0));

        t0 = std::chrono::steady_clock::now();
        load_tinygltf(bytes, &n);
        peer.runs.push_back(seconds_since(t0));
    }

    printf("%-10s %12s %12s\n", "reader", "best MB/s", "median MB/s");
    for (timing *t : { &ours, &peer })
        printf("%-10s %12.1f %12.1f\n", t->name,
               mb / *std::min_element(t->runs.begin(), t->runs.end()), mb / median(t->runs));
    printf("ratio (core/gltf / tinygltf): best %.2f, median %.2f\n",
           *std::min_element(peer.runs.begin(), peer.runs.end()) /
               *std::min_element(ours.runs.begin(), ours.runs.end()),
           median(peer.runs) / median(ours.runs));
    return 0;
}
