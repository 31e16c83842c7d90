// Loading a BIRD file that carries an 8 MiB firmware image: BirdFile's whole load path (open, read,
// inflate, scan) against zlib's own one-shot uncompress of the same body, in the same run. After
// the timings it prints the load/uncompress ratio and the peak memory of one load, measured in a
// fresh child process (getrusage ru_maxrss before and after, and the heap bytes held at most).
// On a shared machine: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
//
// The file is built in-process with the birdtool builder from a synthetic image that compresses
// like real firmware (code, literal pools, text, tables, erased flash), not from zeros.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "store/BirdFile.h"
#include "tools/birdtool/BirdBuilder.h"

// ---- heap accounting
//
// Every operator new of the process is counted, so a measuring child can tell how many heap bytes
// it held at most. BirdFile and the baseline allocate their buffers this way; zlib's own inflate
// state (malloc, about 10 KiB) is not counted.
namespace {

std::atomic<size_t> heapNow{0};
std::atomic<size_t> heapPeak{0};

void* CountedAllocate(size_t size) {
  void* p = malloc(size > 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t held = heapNow.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = heapPeak.load(std::memory_order_relaxed);
  while (held > peak && !heapPeak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return p;
}

void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  heapNow.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  free(p);
}

}  // namespace

void* operator new(size_t size) {
  return CountedAllocate(size);
}
void* operator new[](size_t size) {
  return CountedAllocate(size);
}
void operator delete(void* p) noexcept {
  CountedFree(p);
}
void operator delete[](void* p) noexcept {
  CountedFree(p);
}
void operator delete(void* p, size_t) noexcept {
  CountedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
  CountedFree(p);
}

namespace {

constexpr size_t kImageSize = 8u << 20;
constexpr size_t kLoaderSize = 48u << 10;
constexpr uint32_t kFirmwareAddress = 0x00010000;
constexpr uint32_t kLoaderAddress = 0x20000000;

// ---- a firmware image as a compressor sees one

class ImageWriter {
 public:
  explicit ImageWriter(uint64_t seed) : rng_(seed) {}

  birdtool::Bytes Build(size_t size) {
    bytes_.reserve(size);
    VectorTable();
    const size_t codeEnd = size * 68 / 100;
    const size_t dataEnd = size * 90 / 100;
    while (bytes_.size() < codeEnd) Function();
    while (bytes_.size() < dataEnd) {
      switch (Below(4)) {
        case 0:
          Strings();
          break;
        case 1:
          CrcTable();
          break;
        case 2:
          WaveTable();
          break;
        default:
          Records();
          break;
      }
    }
    // Erased flash after the last section.
    bytes_.resize(size, 0xFF);
    return std::move(bytes_);
  }

 private:
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // Small values are far more common than large ones, in registers and immediates alike.
  uint32_t Skewed(uint32_t n) {
    std::geometric_distribution<uint32_t> g(0.35);
    uint32_t v = g(rng_);
    return v < n ? v : Below(n);
  }
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v));
    Put16(static_cast<uint16_t>(v >> 16));
  }
  void Align4() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(bytes_.size() % 2 == 0 ? 0x00 : 0xBF);
  }

  void VectorTable() {
    Put32(0x20040000);  // initial stack pointer
    for (int i = 1; i < 128; ++i)
      Put32(i < 16 || Below(3) != 0 ? kFirmwareAddress + 0x400 + Below(0x4000) * 2 + 1 : kFirmwareAddress + 0x201);
  }

  // Thumb-style 16-bit instructions from a skewed set of forms, calls as 32-bit pairs, literal
  // pools after the function, and now and then a copy of earlier code (inlined helpers, macros).
  void Function() {
    Put16(Below(2) == 0 ? 0xB5F0 : 0xB510);  // push {r4-r7, lr} / push {r4, lr}
    const uint32_t count = 8 + Skewed(24) * 8 + Below(16);
    for (uint32_t i = 0; i < count; ++i) {
      if (bytes_.size() > 32768 && Below(20) == 0) {
        const size_t length = 12 + Below(48);
        // From the last 32 KiB: code is repetitive nearby (same helpers, same struct accesses).
        const size_t from = (bytes_.size() - length - Below(32768 - 128)) & ~size_t{1};
        for (size_t k = 0; k < length; ++k) bytes_.push_back(bytes_[from + k]);
        continue;
      }
      const uint16_t rd = static_cast<uint16_t>(Skewed(8));
      const uint16_t rn = static_cast<uint16_t>(Skewed(8));
      const uint16_t imm = static_cast<uint16_t>(Below(8) == 0 ? Below(256) : Skewed(32));
      switch (Skewed(14)) {
        case 0:
          Put16(static_cast<uint16_t>(0x6800 | (imm & 31) << 6 | rn << 3 | rd));
          break;  // ldr
        case 1:
          Put16(static_cast<uint16_t>(0x2000 | rd << 8 | imm));
          break;  // movs
        case 2:
          Put16(static_cast<uint16_t>(0x6000 | (imm & 31) << 6 | rn << 3 | rd));
          break;  // str
        case 3:
          Put16(static_cast<uint16_t>(0x4600 | rn << 3 | rd));
          break;  // mov
        case 4:
          Put16(static_cast<uint16_t>(0x2800 | rd << 8 | imm));
          break;  // cmp
        case 5:
          Put16(static_cast<uint16_t>(0xD000 | Skewed(14) << 8 | Skewed(64)));
          break;  // b<cond>
        case 6:
          Put16(static_cast<uint16_t>(0x1C00 | (imm & 7) << 6 | rn << 3 | rd));
          break;  // adds
        case 7:
          Put16(static_cast<uint16_t>(0x4800 | rd << 8 | Skewed(64)));
          break;   // ldr pc
        case 8: {  // bl
          const uint32_t offset = Below(1u << 18);
          Put16(static_cast<uint16_t>(0xF000 | (offset >> 11)));
          Put16(static_cast<uint16_t>(0xF800 | (offset & 0x7FF)));
          break;
        }
        case 9:
          Put16(static_cast<uint16_t>(0x0000 | (imm & 31) << 6 | rn << 3 | rd));
          break;  // lsls
        case 10:
          Put16(static_cast<uint16_t>(0x7800 | (imm & 31) << 6 | rn << 3 | rd));
          break;  // ldrb
        case 11:
          Put16(static_cast<uint16_t>(0x4000 | Below(16) << 6 | rn << 3 | rd));
          break;  // alu
        case 12:
          Put16(static_cast<uint16_t>(0xB000 | Skewed(32)));
          break;  // add sp
        default:
          Put16(static_cast<uint16_t>(0x9800 | rd << 8 | Skewed(16)));
          break;  // ldr sp
      }
    }
    Put16(Below(2) == 0 ? 0xBDF0 : 0xBD10);  // pop {..., pc}
    Align4();
    for (uint32_t i = Skewed(6); i > 0; --i) {
      switch (Below(3)) {
        case 0:
          Put32(0x20000000 + Skewed(512) * 4);
          break;  // RAM variables
        case 1:
          Put32(0x40000000 + Below(64) * 0x1000 + Skewed(16) * 4);
          break;  // peripheral registers
        default:
          Put32(kFirmwareAddress + Below(kImageSize / 2) * 2);
          break;  // constants in flash
      }
    }
  }

  void Strings() {
    static const char* const words[] = {"error",  "timeout", "usb",     "link",  "packet",   "invalid", "stream", "%d",
                                        "%08X",   "entity",  "failed",  "slot",  "i2c",      "reset",   "buffer", "%s",
                                        "config", "sensor",  "channel", "ready", "overflow", "rate",    "mode"};
    const size_t n = sizeof words / sizeof words[0];
    for (uint32_t line = 16 + Below(48); line > 0; --line) {
      for (uint32_t w = 2 + Below(6); w > 0; --w) {
        const char* word = words[Skewed(static_cast<uint32_t>(n))];
        bytes_.insert(bytes_.end(), word, word + strlen(word));
        bytes_.push_back(w == 1 ? '\n' : ' ');
      }
      bytes_.push_back(0);
      Align4();
    }
  }

  void CrcTable() {
    const uint32_t poly = 0xEDB88320u ^ (Below(2) << 1);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? poly ^ (c >> 1) : c >> 1;
      Put32(c);
    }
  }

  void WaveTable() {
    const double amplitude = 1000.0 + Below(30000);
    const uint32_t length = 256u << Below(3);
    for (uint32_t i = 0; i < length; ++i) {
      Put16(static_cast<uint16_t>(static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * i / length))));
    }
  }

  // Arrays of small configuration records: a few fields that vary, the rest constant.
  void Records() {
    const uint32_t count = 8 + Below(120);
    const uint32_t base = Below(0x100);
    for (uint32_t i = 0; i < count; ++i) {
      Put16(static_cast<uint16_t>(base + i));
      Put16(static_cast<uint16_t>(Skewed(16)));
      Put32(0x40000000 + Below(16) * 0x1000);
      Put32(Skewed(8) * 1000);
      Put32(0);
    }
  }

  std::mt19937_64 rng_;
  birdtool::Bytes bytes_;
};

birdtool::Bytes BuildSampleFile() {
  birdtool::Manifest manifest;
  manifest.blocks.push_back(birdtool::DescriptorBlock("1234", "2.11.3", "40F5849A", "USBHub3p"));
  manifest.blocks.push_back(birdtool::ImageBlock(BLOCK_LOADER, kLoaderAddress, ImageWriter(1).Build(kLoaderSize)));
  manifest.blocks.push_back(birdtool::LoaderEntryBlock(kLoaderAddress + 0x101));
  manifest.blocks.push_back(birdtool::ImageBlock(BLOCK_FIRMWARE, kFirmwareAddress, ImageWriter(2).Build(kImageSize)));
  return birdtool::BuildFile(manifest);
}

// ---- the sample file, shared by the benchmarks

struct Sample {
  std::string path;
  std::vector<uint8_t> file;
  uint32_t contentSize = 0;
};

Sample& TheSample() {
  static Sample sample;
  return sample;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- timings

void BM_BirdFileLoad(benchmark::State& state) {
  const Sample& sample = TheSample();
  for (auto _ : state) {
    BirdFile file(sample.path);
    benchmark::DoNotOptimize(file.blockCount);
    if (file.contentSize != sample.contentSize || file.blockCount != 4) {
      state.SkipWithError("BirdFile did not load the sample whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sample.contentSize);
}
BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib's one-shot uncompress of the body already in memory, into a fresh buffer of the exact size:
// what any loader must spend at the least.
void BM_ZlibUncompress(benchmark::State& state) {
  const Sample& sample = TheSample();
  const uint8_t* body = sample.file.data() + BIRD_FILE_HEADER_SIZE;
  const uLong bodySize = static_cast<uLong>(sample.file.size() - BIRD_FILE_HEADER_SIZE);
  for (auto _ : state) {
    auto content = std::make_unique_for_overwrite<uint8_t[]>(sample.contentSize);
    uLongf size = sample.contentSize;
    if (uncompress(content.get(), &size, body, bodySize) != Z_OK || size != sample.contentSize) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(content.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sample.contentSize);
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the file read first, as the load path must: the I/O share of the difference.
void BM_ZlibReadAndUncompress(benchmark::State& state) {
  const Sample& sample = TheSample();
  for (auto _ : state) {
    FILE* in = fopen(sample.path.c_str(), "rb");
    if (in == nullptr) {
      state.SkipWithError("cannot open the sample");
      break;
    }
    auto file = std::make_unique_for_overwrite<uint8_t[]>(sample.file.size());
    const size_t got = fread(file.get(), 1, sample.file.size(), in);
    fclose(in);
    auto content = std::make_unique_for_overwrite<uint8_t[]>(sample.contentSize);
    uLongf size = sample.contentSize;
    if (got != sample.file.size() ||
        uncompress(content.get(), &size, file.get() + BIRD_FILE_HEADER_SIZE, got - BIRD_FILE_HEADER_SIZE) != Z_OK) {
      state.SkipWithError("read or uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(content.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sample.contentSize);
}
BENCHMARK(BM_ZlibReadAndUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's times so the ratio can be printed after the table. With repetitions (and
// random interleaving, which spreads a busy machine's noise over all three) the median of the
// repetitions is taken.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_report_aggregates_only only the aggregates arrive: their median stands in.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Times& times = (median ? medians_ : times_)[run.run_name.function_name];
      times.real.push_back(run.GetAdjustedRealTime());
      times.cpu.push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median real or CPU time in the benchmark's unit (milliseconds here), or a negative value when
  // it did not run.
  double RealTime(const std::string& name) const { return Median(name, &Times::real); }
  double CpuTime(const std::string& name) const { return Median(name, &Times::cpu); }

 private:
  struct Times {
    std::vector<double> real;
    std::vector<double> cpu;
  };
  double Median(const std::string& name, std::vector<double> Times::*field) const {
    const std::map<std::string, Times>& source = times_.count(name) != 0 ? times_ : medians_;
    auto it = source.find(name);
    if (it == source.end() || (it->second.*field).empty()) return -1.0;
    std::vector<double> values = it->second.*field;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, Times> times_;
  std::map<std::string, Times> medians_;
};

// ---- peak memory of one load, in a fresh child

struct Peak {
  long rssBeforeKiB = 0;
  long rssPeakKiB = 0;
  size_t heapPeak = 0;  // bytes held at most during the step, above what the child held before
  bool ok = false;
};

long MaxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs step in a forked child of this (still small) process and returns what it measured. The
// child starts from the parent's resident set, which is why the parent measures before it reads
// the sample into memory.
template <typename Step>
Peak MeasureInChild(Step step) {
  int fds[2];
  if (pipe(fds) != 0) return Peak{};
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Peak{};
  }
  if (pid == 0) {
    close(fds[0]);
    Peak peak;
    peak.rssBeforeKiB = MaxRssKiB();
    const size_t heapBefore = heapNow.load();
    heapPeak.store(heapBefore);
    peak.ok = step();
    peak.heapPeak = heapPeak.load() - heapBefore;
    peak.rssPeakKiB = MaxRssKiB();
    const bool written = write(fds[1], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Peak peak;
  const bool got = read(fds[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Peak{};
  return peak;
}

// Builds the sample in a child too, so the parent's resident set stays small for the measurements.
bool WriteSampleInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    try {
      birdtool::Bytes bytes = BuildSampleFile();
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.close();
      _exit(out ? 0 : 1);
    } catch (const std::exception& e) {
      fprintf(stderr, "building the sample failed: %s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double MiB(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

void PrintPeak(const char* what, const Peak& peak, double imageSize, double fileSize) {
  if (!peak.ok) {
    printf("  %-28s measurement failed\n", what);
    return;
  }
  const double rss = (peak.rssPeakKiB - peak.rssBeforeKiB) * 1024.0;
  printf("  %-28s resident +%7.2f MiB (%4.2f x image, %5.2f x file)   heap held %7.2f MiB (%4.2f x image)\n", what,
         MiB(rss), rss / imageSize, rss / fileSize, MiB(static_cast<double>(peak.heapPeak)),
         static_cast<double>(peak.heapPeak) / imageSize);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char pattern[] = "/tmp/bench_birdload.XXXXXX";
  const char* directory = mkdtemp(pattern);
  if (directory == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  Sample& sample = TheSample();
  sample.path = std::string(directory) + "/1234.bird";
  struct Cleanup {
    std::string directory;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  } cleanup{directory};

  if (!WriteSampleInChild(sample.path)) return 1;

  const Peak loadPeak = MeasureInChild([&] {
    BirdFile file(sample.path);
    return file.blockCount == 4;
  });
  const Peak zlibPeak = MeasureInChild([&] {
    std::vector<uint8_t> bytes = ReadWhole(sample.path);
    if (bytes.size() <= BIRD_FILE_HEADER_SIZE) return false;
    std::vector<uint8_t> content(kImageSize + kLoaderSize + 4096);
    uLongf size = content.size();
    return uncompress(content.data(), &size, bytes.data() + BIRD_FILE_HEADER_SIZE,
                      bytes.size() - BIRD_FILE_HEADER_SIZE) == Z_OK;
  });

  sample.file = ReadWhole(sample.path);
  {
    BirdFile file(sample.path);
    sample.contentSize = file.contentSize;
  }
  const double fileSize = static_cast<double>(sample.file.size());
  printf("Sample: %.2f MiB file, %.2f MiB content (%.2f MiB firmware image + %.0f KiB loader), %.2f:1\n", MiB(fileSize),
         MiB(sample.contentSize), MiB(kImageSize), kLoaderSize / 1024.0, sample.contentSize / fileSize);

  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Real time is what a user waits for; CPU time is the steadier figure on a busy machine.
  printf("\n");
  for (auto [label, time] : {std::pair{"real", &RatioReporter::RealTime}, std::pair{"CPU", &RatioReporter::CpuTime}}) {
    const double load = (reporter.*time)("BM_BirdFileLoad");
    const double inflate = (reporter.*time)("BM_ZlibUncompress");
    const double readInflate = (reporter.*time)("BM_ZlibReadAndUncompress");
    if (load <= 0 || inflate <= 0) continue;
    printf("BirdFile load / zlib uncompress (%s time): %.3f x", label, load / inflate);
    if (readInflate > 0) printf("   (/ read + uncompress: %.3f x)", load / readInflate);
    printf("\n");
  }
  printf("\nPeak memory of one load, in a fresh child (ru_maxrss delta; heap bytes held at most):\n");
  PrintPeak("BirdFile(path)", loadPeak, kImageSize, fileSize);
  PrintPeak("read + uncompress (zlib)", zlibPeak, kImageSize, fileSize);
  return 0;
}
