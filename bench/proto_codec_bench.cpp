// Decode and encode throughput of the generated hand messages against libprotobuf's generated
// code for the same schema, with the ratios (ours / libprotobuf) printed after the run.
// Built and run by bench/proto_bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "generated/orvik_proto.hpp"
#include "orvik_proto.pb.h"

namespace {

namespace ours = vexa::orvik_proto;

// Representative payloads, built with libprotobuf and shared by both sides.
std::string motor_feedback_payload() {
  orvik_proto::UMtrToMain m;
  auto* fb = m.mutable_motor_feedback();
  for (int i = 0; i < 6; ++i) {
    auto* s = fb->add_current_finger_status();
    s->set_positions(std::string(6, static_cast<char>(10 + i)));
    s->set_speeds(std::string(6, static_cast<char>(20 + i)));
    s->set_currents(std::string(6, static_cast<char>(30 + i)));
    s->set_pwms(std::string(6, static_cast<char>(40 + i)));
  }
  fb->set_seq_num(123456);
  fb->set_sample_rate(orvik_proto::RATE_10MS);
  fb->mutable_expected_finger_status()->set_positions(std::string(6, 1));
  auto* imu = m.mutable_imu_data();
  imu->mutable_acc_data()->set_seq_num(99);
  imu->mutable_acc_data()->set_sample_rate(orvik_proto::ACC_SR_104);
  imu->mutable_acc_data()->set_acc_raw(std::string(60, 7));
  imu->mutable_gyro_data()->set_gyro_raw(std::string(60, 8));
  imu->set_temperature(3000);
  return m.SerializeAsString();
}

std::string emg_payload() {
  orvik_proto::UMainToAppStd m;
  auto* emg = m.mutable_emg_data();
  emg->set_seq_num(77);
  emg->set_sample_rate(orvik_proto::EMG_SR_1000);
  emg->set_data_type(orvik_proto::EmgDataTypeScope::EMG);
  emg->set_channels(8);
  for (int c = 0; c < 8; ++c) emg->add_channel_data()->set_data(std::string(64, static_cast<char>(c)));
  m.set_message_id(5);
  return m.SerializeAsString();
}

std::string factory_payload() {
  orvik_proto::UAppToMtr m;
  auto* f = m.mutable_factory_req();
  f->set_operation_key("key");
  f->set_set_sn("SN-0001");
  auto* fc = f->mutable_set_force_control_paras();
  fc->set_force_level(orvik_proto::FORCE_LEVEL_NORMAL);
  for (int i = 0; i < 6; ++i) {
    fc->add_pwm_limit_force_small(100 * i - 250);
    fc->add_stall_current_force_full(1000 + i);
  }
  for (int i = 0; i < 6; ++i) {
    auto* pid = f->add_set_pid_param_perm();
    pid->set_type(orvik_proto::PidTypeScope::POSITION);
    pid->set_finger_id(static_cast<orvik_proto::FingerIdCode>(i + 1));
    pid->mutable_pid_param()->set_kp(0.5f);
    pid->mutable_pid_param()->set_ki(0.01f);
    pid->mutable_pid_param()->set_kd(0.1f);
  }
  return m.SerializeAsString();
}

template <class Ours, class Theirs>
void register_pair(const std::string& name, std::string payload) {
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  benchmark::RegisterBenchmark(("decode/" + name + "/ours").c_str(), [bytes](benchmark::State& st) {
    for (auto _ : st) {
      auto m = Ours::decode(bytes);
      benchmark::DoNotOptimize(m);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
  });
  benchmark::RegisterBenchmark(("decode/" + name + "/libprotobuf").c_str(), [payload](benchmark::State& st) {
    for (auto _ : st) {
      Theirs m;
      benchmark::DoNotOptimize(m.ParseFromString(payload));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
  });
  const Ours ours_message = *Ours::decode(bytes);
  Theirs theirs_message;
  theirs_message.ParseFromString(payload);
  benchmark::RegisterBenchmark(("encode/" + name + "/ours").c_str(), [ours_message, n = bytes.size()](benchmark::State& st) {
    for (auto _ : st) {
      auto out = ours_message.encode();
      benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
  });
  benchmark::RegisterBenchmark(("encode/" + name + "/libprotobuf").c_str(), [theirs_message, n = payload.size()](benchmark::State& st) {
    for (auto _ : st) {
      std::string out = theirs_message.SerializeAsString();
      benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
  });
}

// Collects each run's time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void print_ratios() const {
    std::printf("\nratio ours / libprotobuf (time per operation; below 1 is faster):\n");
    for (const auto& [name, t] : times_) {
      const auto slash = name.rfind("/ours");
      if (slash == std::string::npos) continue;
      const auto base = times_.find(name.substr(0, slash) + "/libprotobuf");
      if (base != times_.end()) std::printf("  %-40s %.2f\n", name.substr(0, slash).c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  register_pair<ours::UMtrToMain, orvik_proto::UMtrToMain>("UMtrToMain_feedback", motor_feedback_payload());
  register_pair<ours::UMainToAppStd, orvik_proto::UMainToAppStd>("UMainToAppStd_emg", emg_payload());
  register_pair<ours::UAppToMtr, orvik_proto::UAppToMtr>("UAppToMtr_factory", factory_payload());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
