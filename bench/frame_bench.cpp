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

// Frames of a family that is verified but not decoded (Halvec), 200 payload bytes each.
Bytes scan_stream() {
  std::mt19937 rng(7);
  const auto builder = vexa::proto::message_builder_new(vexa::proto::MsgType::Halvec);
  Bytes stream;
  while (stream.size() < (1u << 20)) {
    Bytes payload(200);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng() % 0x50);  // no 'Q'
    auto f = *vexa::proto::build_message(builder, payload, 1);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

constexpr std::size_t kChunk = 1024;  // a serial read

void BM_Crc16Pass(benchmark::State& state) {
  const Bytes stream = scan_stream();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexa::utils::crc16_modbus(stream));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ScanAndVerify(benchmark::State& state) {
  quiet_logging();
  vexa::log::set_max_level(vexa::log::Level::Off);  // every frame ends in the "not decoded" record
  const Bytes stream = scan_stream();
  vexa::proto::MessageParser parser("bench", vexa::proto::MsgType::Halvec);
  // A serial read's 1 KiB, or a whole buffer's worth: the cost per byte must not grow with the
  // number of frames a chunk carries.
  const auto chunk = static_cast<std::size_t>(state.range(0));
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
  std::size_t received = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      parser.receive_data(std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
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

BENCHMARK(BM_Crc16Pass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScanAndVerify)
    ->Arg(static_cast<std::int64_t>(kChunk))
    ->Arg(static_cast<std::int64_t>(vexa::proto::MessageParser::kBufferMaxSize))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_KitPipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Rates from the reporter: per second of real time.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const double seconds = run.real_accumulated_time;
      if (seconds <= 0) continue;
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_Crc16Pass"))
        rates_["crc"] = run.counters.count("bytes_per_second") ? run.counters.at("bytes_per_second").value : 0;
      if (name.starts_with("BM_ScanAndVerify")) {
        const double rate = run.counters.count("bytes_per_second") ? run.counters.at("bytes_per_second").value : 0;
        rates_[name.find("/" + std::to_string(kChunk) + "/") != std::string::npos ? "scan" : "scan_big"] = rate;
      }
      if (name.starts_with("BM_KitPipeline"))
        rates_["pipeline"] = run.counters.count("items_per_second") ? run.counters.at("items_per_second").value : 0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates_;
};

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
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.rates_;
  if (r["crc"] > 0 && r["scan"] > 0) {
    std::printf("scan and verify / bare CRC-16: %.2f (goal at least 0.5)\n", r["scan"] / r["crc"]);
  }
  if (r["scan"] > 0 && r["scan_big"] > 0) {
    std::printf("scan in %zu-byte chunks / in %zu-byte chunks: %.2f (linear cost: about 1)\n",
                vexa::proto::MessageParser::kBufferMaxSize, kChunk, r["scan_big"] / r["scan"]);
  }
  if (const char* py = std::getenv("PY_BASELINE_FPS"); py && r["pipeline"] > 0) {
    const double baseline = std::atof(py);
    std::printf("pipeline: %.0f frames/s, Python parser: %.0f frames/s, ratio %.1f (goal at least 50)\n", r["pipeline"],
                baseline, r["pipeline"] / baseline);
  }
  return 0;
}
