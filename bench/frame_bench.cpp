// Frame codec throughput: scanning and verifying frames beside a bare CRC-16 pass over the same
// bytes, and the whole pipeline (frames to decoded, published messages) on kit sensor frames.
// Prints the ratios after the run: scan/CRC, and pipeline frames per second over the Python
// parser's (bench/frame_pipeline_baseline.py; its rate comes in through PY_BASELINE_FPS).
// Built with -DVEXA_BUILD_BENCH=ON; bench/frame_bench.sh builds and runs both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/tutel/msg_builder.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace tp = vexa::tutel_proto;

class NullSink final : public vexa::log::Sink {
 public:
  void write(vexa::log::Level, std::string_view, std::string_view, const char*, int) noexcept override {}
};

// The module lets records up to Debug through; kit frames make none at that level.
void quiet_logging() {
  static NullSink sink;
  vexa::log::set_sink(&sink);
  vexa::log::set_max_level(vexa::log::Level::Debug);
}

// A sensor streaming to the app: AFE frames (8 channels of 5 three-byte samples) and IMU frames
// (10 accelerometer and gyroscope samples), source 3, destination 1, as the dongle forwards them.
Bytes kit_sensor_stream(std::size_t frames) {
  std::mt19937 rng(42);
  Bytes stream;
  for (std::size_t i = 0; i < frames; ++i) {
    tp::SensorApp m;
    m.msg_id = static_cast<std::uint32_t>(i);
    if (i % 2 == 0) {
      auto& afe = m.afe_data.emplace();
      afe.seq_num = static_cast<std::uint32_t>(i / 2);
      for (int c = 0; c < 8; ++c) {
        Bytes samples(15);
        for (auto& b : samples) b = static_cast<std::uint8_t>(rng());
        afe.channel_adc_value.push_back(samples);
      }
    } else {
      auto& imu = m.imu_data.emplace();
      imu.seq_num = static_cast<std::uint32_t>(i / 2);
      imu.acc_raw_data.resize(60);
      imu.gyro_raw_data.resize(60);
      for (auto& b : imu.acc_raw_data) b = static_cast<std::uint8_t>(rng());
      for (auto& b : imu.gyro_raw_data) b = static_cast<std::uint8_t>(rng());
    }
    Bytes f = *vexa::proto::build_message(vexa::proto::tutel::tutel_builder(), m.encode(), 1);
    f[8] = 3;  // from the sensor
    f[9] = 1;  // to the app
    const std::uint16_t crc = vexa::utils::crc16_modbus(std::span(f).first(f.size() - 2));
    f[f.size() - 2] = static_cast<std::uint8_t>(crc);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

// Frames of a family that is verified but not decoded (Halvec), about 1 MiB of them. Payloads of
// 200 bytes leave out the prefix's first byte; payloads of 20 are random bytes, where a 'Q' now
// and then starts a false prefix candidate.
Bytes scan_stream(std::size_t payload_len) {
  std::mt19937 rng(7);
  const auto builder = vexa::proto::message_builder_new(vexa::proto::MsgType::Halvec);
  Bytes stream;
  while (stream.size() < (1u << 20)) {
    Bytes payload(payload_len);
    for (auto& b : payload) b = static_cast<std::uint8_t>(payload_len >= 200 ? rng() % 0x50 : rng());
    auto f = *vexa::proto::build_message(builder, payload, 1);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

const Bytes& cached_scan_stream(std::size_t payload_len) {
  static std::map<std::size_t, Bytes> streams;
  auto [it, fresh] = streams.try_emplace(payload_len);
  if (fresh) it->second = scan_stream(payload_len);
  return it->second;
}

constexpr std::size_t kChunk = 1024;     // a serial read of a busy stream
constexpr std::size_t kSmallChunk = 16;  // what a serial port hands over byte by byte at low rates

// The bare CRC-16 pass over the same bytes: the floor of scanning them.
void BM_Crc16Pass(benchmark::State& state) {
  const Bytes& stream = cached_scan_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexa::utils::crc16_modbus(stream));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ScanAndVerify(benchmark::State& state) {
  quiet_logging();
  vexa::log::set_max_level(vexa::log::Level::Off);  // every frame ends in the "not decoded" record
  const Bytes& stream = cached_scan_stream(static_cast<std::size_t>(state.range(0)));
  vexa::proto::MessageParser parser("bench", vexa::proto::MsgType::Halvec);
  // A serial read's 1 KiB, a whole buffer's worth, or 16 bytes: the cost per byte must not grow
  // with the number of frames a chunk carries.
  const auto chunk = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      parser.receive_data(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_KitPipeline(benchmark::State& state) {
  quiet_logging();
  const std::size_t frames = 2000;
  const Bytes stream = kit_sensor_stream(frames);
  vexa::proto::MessageParser parser("bench", vexa::proto::MsgType::Tutel);
  auto rx = parser.subscribe();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t received = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      parser.receive_data(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // The dispatch task takes every message off the channel, shared rather than copied.
      while (auto item = rx.try_recv_shared()) {
        benchmark::DoNotOptimize((*item)->message);
        ++received;
      }
    }
  }
  if (received != state.iterations() * frames) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// Rates by CPU time: the machine may be shared, and each benchmark runs on one thread.
constexpr auto kBig = static_cast<std::int64_t>(vexa::proto::MessageParser::kBufferMaxSize);
constexpr auto kChunkArg = static_cast<std::int64_t>(kChunk);
constexpr auto kSmallChunkArg = static_cast<std::int64_t>(kSmallChunk);
BENCHMARK(BM_Crc16Pass)->Arg(200)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanAndVerify)
    ->Args({200, kChunkArg})
    ->Args({200, kBig})
    ->Args({20, kChunkArg})
    ->Args({20, kSmallChunkArg})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitPipeline)->Arg(kChunkArg)->Arg(kSmallChunkArg)->Unit(benchmark::kMicrosecond);

// Rates from the reporter, per second, by the benchmark's name with its arguments
// ("BM_ScanAndVerify/20/1024"); with repetitions, the medians.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        if (run.counters.count(counter)) rates_[name] = run.counters.at(counter).value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

void print_ratio(const char* what, double a, double b, const char* goal) {
  if (a > 0 && b > 0) std::printf("%s: %.2f%s\n", what, a / b, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // --dump-kit-stream=PATH: write the pipeline's byte stream for the Python baseline and stop.
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kDump = "--dump-kit-stream=";
    if (std::string_view(argv[i]).starts_with(kDump)) {
      quiet_logging();
      const Bytes stream = kit_sensor_stream(2000);
      std::ofstream(std::string(argv[i] + kDump.size()), std::ios::binary)
          .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  RateReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  const std::string k = "/" + std::to_string(kChunk), small = "/" + std::to_string(kSmallChunk);
  std::printf("\n");
  print_ratio("scan and verify / bare CRC-16, 200-byte payloads", r.rate("BM_ScanAndVerify/200" + k),
              r.rate("BM_Crc16Pass/200"), "");
  print_ratio("scan and verify / bare CRC-16, 20-byte payloads", r.rate("BM_ScanAndVerify/20" + k),
              r.rate("BM_Crc16Pass/20"), " (goal at least 0.5)");
  print_ratio("the same fed 16-byte chunks", r.rate("BM_ScanAndVerify/20" + small), r.rate("BM_Crc16Pass/20"), "");
  print_ratio("scan in whole-buffer chunks / in 1 KiB chunks", r.rate("BM_ScanAndVerify/200/" + std::to_string(kBig)),
              r.rate("BM_ScanAndVerify/200" + k), " (linear cost: about 1)");
  print_ratio("kit pipeline fed 16-byte chunks / 1 KiB chunks", r.rate("BM_KitPipeline" + small),
              r.rate("BM_KitPipeline" + k), " (goal at least 0.8)");
  const double pipeline = r.rate("BM_KitPipeline" + k);
  if (const char* py = std::getenv("PY_BASELINE_FPS"); py && pipeline > 0) {
    const double baseline = std::atof(py);
    std::printf("pipeline: %.0f frames/s, Python parser: %.0f frames/s, ratio %.1f (goal at least 50)\n", pipeline,
                baseline, pipeline / baseline);
  }
  return 0;
}
