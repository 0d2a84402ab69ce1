// Image conversion of publish tasks (_ensure_jpg) against Pillow doing the
// same conversion in the same run: throughput ratio and peak memory per
// conversion. See bench/README.md.
//
//   pelivo_ensure_jpg_bench [--cycles N] [--rounds N] [--corpus DIR] [--python PATH]
//
// Times are the fastest of cycles x rounds conversions per file, the two
// sides taking turns cycle by cycle, so that a busy machine disturbs both
// alike. Memory is the heap peak of one conversion, counted by the same
// allocation meter (alloc_meter.cpp, LD_PRELOAD) in both processes.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/image_files.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const fs::path SCRIPT = fs::path(PELIVO_SOURCE_DIR) / "bench" / "engine" / "pillow_reference.py";
const fs::path ALLOC_METER = PELIVO_ALLOC_METER;

// One corpus file with the best time so far of each side, in seconds, and the heap peaks in bytes.
struct Entry {
    std::string name;
    long long pixels = 0;
    double ours_seconds = 0;
    double pillow_seconds = 0;
    long long ours_peak = 0;
    long long pillow_peak = 0;
};

// Returns the standard output of a shell command. A command that fails ends the whole benchmark
// with exit code 2, so no table is printed from partial figures.
std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    // The output has been read to its end by now, so the child cannot block on a full pipe while
    // pclose waits for it. A non-zero status covers both an error exit and death by a signal.
    if (::pclose(pipe) != 0) {
        std::cerr << "failed: " << command << '\n';
        std::exit(2);
    }
    return out;
}

// Single quotes keep spaces and dollar signs in a path literal for the popen shell.
std::string quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// conversion opens it.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The fastest of `rounds` conversions; the copy of the input is not timed
// (Pillow's side does the same).
double time_ours(const fs::path& source, const fs::path& work, int rounds) {
    // Read once and written out again for each round, so every conversion starts from the same
    // bytes under the same name.
    const std::string bytes = read_bytes(source);
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        fs::path input = work / source.filename();
        write_bytes(input, bytes);
        auto start = std::chrono::steady_clock::now();
        fs::path out = pelivo::engine::_ensure_jpg(input);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // An empty path is how the conversion reports failure. Stopping here keeps a quick failure
        // from passing as the fastest time.
        if (out.empty()) {
            std::cerr << "conversion failed: " << source << '\n';
            std::exit(2);
        }
        fs::remove(out);
    }
    return best;
}

// Run as a child under the meter: the heap peak of converting `source`.
int measure_peak(const fs::path& source) {
    using Reset = void (*)();
    using Peak = long long (*)();
    // The meter is looked up at run time rather than linked, so this same binary can run its
    // timings without it. The symbols are found when LD_PRELOAD has brought the meter in.
    auto reset = reinterpret_cast<Reset>(::dlsym(RTLD_DEFAULT, "pelivo_meter_reset"));
    auto peak = reinterpret_cast<Peak>(::dlsym(RTLD_DEFAULT, "pelivo_meter_peak"));
    if (!reset || !peak) {
        std::cerr << "the allocation meter is not loaded\n";
        return 2;
    }
    // Both conversions work on copies, which leaves the corpus file itself in place for Pillow's
    // measurement.
    fs::path folder = source.parent_path();
    fs::path warm = folder / "ours_warm.jpg";
    fs::copy_file(source, warm, fs::copy_options::overwrite_existing);
    fs::remove(pelivo::engine::_ensure_jpg(warm));  // plug-ins loaded before measuring
    fs::path input = folder / ("ours_peak_" + source.filename().string());
    fs::copy_file(source, input, fs::copy_options::overwrite_existing);
    // Reset and read sit directly around the conversion; copying the file and building its path
    // stay outside the figure.
    reset();
    fs::path out = pelivo::engine::_ensure_jpg(input);
    long long bytes = peak();
    fs::remove(out);
    // The number must be the only thing on standard output, because the parent parses it with
    // atoll.
    std::cout << bytes << '\n';
    // A non-zero code makes run_capture in the parent stop the benchmark.
    return out.empty() ? 2 : 0;
}

// The command line wins over PELIVO_PYTHON, which wins over the system interpreter; python3 from
// PATH is the last resort.
std::string python_for_pillow(const std::string& given) {
    if (!given.empty()) {
        return given;
    }
    if (const char* env = std::getenv("PELIVO_PYTHON")) {
        return env;
    }
    // Debian's interpreter carries python3-pil; a pyenv shim on PATH may not.
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode, started by this same program further down under the meter. It is tested before
    // the options are read, so it never reaches the corpus or the timings.
    if (argc == 3 && std::string(argv[1]) == "--peak") {
        return measure_peak(argv[2]);
    }
    int cycles = 3, rounds = 3;
    fs::path corpus = fs::temp_directory_path() / "pelivo_bench_corpus";
    std::string python;
    // Options come as pairs of flag and value. An unknown flag is skipped together with its value,
    // and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--cycles")
            cycles = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--corpus")
            corpus = argv[i + 1];
        else if (flag == "--python")
            python = argv[i + 1];
    }
    python = python_for_pillow(python);
    const std::string script = python + " " + quote(SCRIPT);
    // Written before a command, the assignment holds for that command alone, so the timing runs
    // carry no metering cost.
    const std::string metered = "LD_PRELOAD=" + quote(ALLOC_METER) + " ";
    // Resolved here because inside the popen shell /proc/self would refer to another process.
    const std::string self = quote(fs::canonical("/proc/self/exe"));

    std::cout << "corpus: " << corpus << " (made by Pillow on first use)\n" << std::flush;
    // Run for its effect on the folder; the captured text is dropped.
    run_capture(script + " corpus " + quote(corpus));
    fs::path work = corpus / "ours_work";
    fs::create_directories(work);

    std::vector<Entry> entries;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Pillow times the whole corpus, then ours does the same files. Results are matched by
        // index, so the script must list the files in the same order in each cycle.
        Json pillow = Json::parse(
            run_capture(script + " time " + quote(corpus) + " " + std::to_string(rounds)));
        for (std::size_t k = 0; k < pillow.size(); ++k) {
            if (cycle == 0) {
                Entry e;
                e.name = pillow[k]["name"];
                e.pixels = pillow[k]["pixels"];
                // A start value larger than any real time, so the first measurement replaces it.
                e.pillow_seconds = e.ours_seconds = 1e9;
                entries.push_back(e);
            }
            Entry& e = entries[k];
            e.pillow_seconds = std::min(e.pillow_seconds, pillow[k]["seconds"].get<double>());
            // The minimum over all cycles stays: 12, 10 and 11 ms leave 10 ms.
            e.ours_seconds = std::min(e.ours_seconds, time_ours(corpus / e.name, work, rounds));
        }
    }
    // Each peak comes from a process of its own, so one file's heap use cannot leak into the next
    // file's figure.
    for (auto& e : entries) {
        e.ours_peak =
            std::atoll(run_capture(metered + self + " --peak " + quote(corpus / e.name)).c_str());
        Json p = Json::parse(run_capture(metered + script + " peak " + quote(corpus / e.name)));
        e.pillow_peak = p["peak_bytes"];
    }
    // Only the work folder goes; the corpus stays for later runs.
    fs::remove_all(work);

    double ours_total = 0, pillow_total = 0, worst_memory = 0, log_ratios = 0;
    std::printf("\n%-18s %5s %9s %9s %6s %10s %10s %8s %8s\n", "file", "MP", "ours ms", "Pillow ms",
                "ratio", "ours peak", "Pil. peak", "ours/RGB", "Pil./RGB");
    for (const auto& e : entries) {
        // Decoded RGB takes 3 bytes per pixel: 12 million pixels make 36 MB, so a peak of 54 MB is
        // shown as 1.50.
        double rgb = 3.0 * static_cast<double>(e.pixels);
        worst_memory = std::max(worst_memory, static_cast<double>(e.ours_peak) / rgb);
        ours_total += e.ours_seconds;
        pillow_total += e.pillow_seconds;
        // Summed logarithms give the geometric mean, in which each file weighs the same: ratios 1
        // and 4 average to 2. The ratio of the totals, by contrast, is dominated by the slow
        // files.
        log_ratios += std::log(e.pillow_seconds / e.ours_seconds);
        std::printf(
            "%-18s %5.1f %9.1f %9.1f %6.2f %7.1f MB %7.1f MB %8.2f %8.2f\n", e.name.c_str(),
            static_cast<double>(e.pixels) / 1e6, e.ours_seconds * 1e3, e.pillow_seconds * 1e3,
            e.pillow_seconds / e.ours_seconds, static_cast<double>(e.ours_peak) / 1e6,
            static_cast<double>(e.pillow_peak) / 1e6, static_cast<double>(e.ours_peak) / rgb,
            static_cast<double>(e.pillow_peak) / rgb);
    }
    std::printf(
        "\nthroughput over the corpus: %.2f x Pillow (target >= 1.5); per file, geometric mean "
        "%.2f x\n",
        pillow_total / ours_total, std::exp(log_ratios / static_cast<double>(entries.size())));
    std::printf("largest peak per conversion: %.2f x the decoded RGB image (target <= 3)\n",
                worst_memory);
    return 0;
}
