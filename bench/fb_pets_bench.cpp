// Listing the installed pets reads and validates every pet folder each time (no cache). Beside it,
// for comparison in the same run, the floor: only reading each pet's `pet.json` and measuring its
// sheet's header. The listing's path checks, manifest rules and sort should cost no more than the
// floor again (at most 2x).
#include "floating_ball/floating_ball_pets.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <png.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::floating_ball::pets;

// Encodes a blank greyscale PNG in memory, 1536 x 1872 pixels. That is the size the manifest's
// atlas describes: 8 columns of 192 and 9 rows of 208. Change one and the other must follow.
std::string bench_sheet() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 1536;
    image.height = 1872;
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(1536u * 1872u, 0);
    png_alloc_size_t size = 0;
    // With a null buffer libpng only stores the needed byte count in `size`. The second call fills
    // the string and sets `size` to the bytes written, to which the string is then cut.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// Writes `count` pet folders under a HOME of its own. The paths kept in `folders` are good only
// while `home` lives, since the folders go with it.
struct PetsFixture {
    test::TempHome home;
    std::vector<fs::path> folders;
    explicit PetsFixture(int count) {
        auto sheet = bench_sheet();
        Json animations = Json::object();
        // All nine animations share row 0 and have four frames, with one duration for each frame.
        for (const char* name : {"idle", "running-right", "running-left", "waving", "jumping", "failed", "waiting", "running", "review"})
            animations[name] = {{"row", 0}, {"frames", 4}, {"frameDurations", {120, 120, 120, 120}}};
        Json atlas{{"columns", 8}, {"rows", 9}, {"cellWidth", 192}, {"cellHeight", 208}, {"animations", animations}};
        for (int i = 0; i < count; ++i) {
            auto dir = home.data_dir() / "pets" / ("pet-" + std::to_string(i));
            fs::create_directories(dir);
            // Display names count down while ids count up: of 200 pets, pet-0 is "Pet 200" and
            // pet-199 is "Pet 1".
            Json manifest{{"id", "pet-" + std::to_string(i)}, {"displayName", "Pet " + std::to_string(count - i)},
                          {"description", "A bench pet."}, {"spritesheetPath", "sheet.png"}, {"atlas", atlas}};
            std::ofstream(dir / "pet.json") << manifest.dump();
            std::ofstream(dir / "sheet.png", std::ios::binary) << sheet;
            folders.push_back(dir);
        }
    }
};

// The fixture is built before the loop, so writing the pets is not timed.
void BM_ListInstalledPets(benchmark::State& state) {
    PetsFixture fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = list_installed_pets_blocking(fixture.home.path());
        // A pet left out would make the listing look cheaper, so a short list counts as an error.
        if (!list || list->size() != fixture.folders.size()) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
    }
    // Counts pets, not listings, so the reported rate is per pet and can be set beside the
    // floor's.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListInstalledPets)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_ReadManifestsAndSheetHeaders(benchmark::State& state) {
    PetsFixture fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t measured = 0;
        for (const auto& dir : fixture.folders) {
            std::ifstream in(dir / "pet.json", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // With exceptions off, malformed text gives a discarded value instead of a throw. The
            // parse is part of the floor because the listing cannot do without it.
            auto parsed = Json::parse(text, nullptr, false);
            benchmark::DoNotOptimize(parsed);
            if (read_sheet_size(dir / "sheet.png")) ++measured;
        }
        if (measured != fixture.folders.size()) state.SkipWithError("measuring failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadManifestsAndSheetHeaders)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
