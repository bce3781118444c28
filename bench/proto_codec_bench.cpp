// Decode and encode throughput of the generated hand and kit messages against libprotobuf's
// generated code for the same schemas, with the ratios (ours / libprotobuf) printed after the run.
// Built and run by bench/proto_bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "generated/orvik_proto.hpp"
#include "generated/tutel_proto.hpp"
#include "orvik_proto.pb.h"
#include "tutel_proto.pb.h"

namespace {

namespace ours = vexa::orvik_proto;
namespace ours_kit = vexa::tutel_proto;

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

// The kit's sensor stream: an IMU block with corrected values and an AFE block of 8 channels.
std::string sensor_data_payload() {
  tutel_proto::SensorApp m;
  m.set_msg_id(4242);
  auto* imu = m.mutable_imu_data();
  imu->set_seq_num(1001);
  imu->set_acc_raw_data(std::string(60, 3));
  imu->set_gyro_raw_data(std::string(60, 4));
  for (int i = 0; i < 30; ++i) {
    imu->add_acc_correction_data(0.01f * static_cast<float>(i));
    imu->add_gyro_correction_data(-0.02f * static_cast<float>(i));
  }
  for (int i = 0; i < 3; ++i) imu->add_eular_raw_data(1.5f * static_cast<float>(i));
  imu->set_port(tutel_proto::PORT_B);
  auto* afe = m.mutable_afe_data();
  afe->set_seq_num(1002);
  afe->set_lead_off_bits(0x0F);
  for (int c = 0; c < 8; ++c) afe->add_channel_adc_value(std::string(48, static_cast<char>(c)));
  return m.SerializeAsString();
}

// A PPG report: raw samples and algorithm results, repeated nested messages.
std::string ppg_payload() {
  tutel_proto::SensorApp m;
  auto* ppg = m.mutable_ppg_data();
  ppg->set_seq_num(9);
  ppg->set_report_rate(tutel_proto::PPG_UR_25);
  ppg->set_mode(tutel_proto::PPG_MODE_ALGO);
  for (int i = 0; i < 25; ++i) {
    auto* raw = ppg->mutable_report()->add_raw();
    raw->set_green1(100000 + i);
    raw->set_green2(-5 - i);
    raw->set_ir(70000);
    raw->set_red(65000);
  }
  for (int i = 0; i < 4; ++i) {
    auto* algo = ppg->mutable_report()->add_algo();
    algo->set_hr(72);
    algo->set_hr_conf(99);
    algo->set_spo2(97);
    algo->set_activity(tutel_proto::PPG_ACT_WALK);
    algo->set_spo2_lsq_flag(true);
  }
  ppg->set_seg_finished(true);
  return m.SerializeAsString();
}

// A request as the kit's builders write it, with the IMU calibration filled in.
std::string sensor_request_payload() {
  tutel_proto::AppSensor m;
  m.set_msg_id(17);
  auto* imu = m.mutable_imu_config();
  imu->set_imu_mode(tutel_proto::ACC_GYRO);
  imu->set_imu_sr(tutel_proto::IMU_SR_100);
  imu->set_data_type(tutel_proto::CALIBRATED_DATA);
  imu->mutable_imu_calibration()->mutable_acc_correction()->set_x(0.5f);
  imu->mutable_imu_calibration()->mutable_gyro_correction()->set_z(-0.25f);
  auto* mag = m.mutable_mag_config();
  mag->set_mag_sr(tutel_proto::MAG_SR_50);
  for (int i = 0; i < 3; ++i) mag->mutable_mag_calibration()->add_mag_soft_iron_correction()->set_y(1.0f + i);
  m.mutable_afe_config()->set_sample_rate(tutel_proto::AFE_SR_500);
  m.mutable_afe_config()->set_channel_bits(255);
  return m.SerializeAsString();
}

// Not realistic but legal: one float list sent as thousands of one-value packed runs (the
// decoder must not copy the list again for every run).
std::string many_packed_runs_payload() {
  std::string inner;
  for (int i = 0; i < 10000; ++i) inner += std::string("\x3A\x04\x00\x00\x80\x3F", 6);
  // Written by hand: libprotobuf would pack the list into one run.
  std::string out = "\x52";  // SensorApp.imu_data
  for (std::size_t n = inner.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>(n | 0x80);
  }
  return out + inner;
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
  benchmark::RegisterBenchmark(("encode/" + name + "/ours").c_str(),
                               [ours_message, n = bytes.size()](benchmark::State& st) {
                                 for (auto _ : st) {
                                   auto out = ours_message.encode();
                                   benchmark::DoNotOptimize(out);
                                 }
                                 st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
                               });
  benchmark::RegisterBenchmark(("encode/" + name + "/libprotobuf").c_str(),
                               [theirs_message, n = payload.size()](benchmark::State& st) {
                                 for (auto _ : st) {
                                   std::string out = theirs_message.SerializeAsString();
                                   benchmark::DoNotOptimize(out);
                                 }
                                 st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
                               });
}

// Collects each run's time per iteration, to print the ratios at the end. With repetitions the
// medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = r.GetAdjustedRealTime();
      } else {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void print_ratios() const {
    const auto& times = medians_.empty() ? times_ : medians_;
    std::printf("\nratio ours / libprotobuf (%s time per operation; below 1 is faster):\n",
                medians_.empty() ? "last" : "median");
    for (const auto& [name, t] : times) {
      const auto slash = name.rfind("/ours");
      if (slash == std::string::npos || slash + 5 != name.size()) continue;
      const auto base = times.find(name.substr(0, slash) + "/libprotobuf");
      if (base != times.end()) std::printf("  %-40s %.2f\n", name.substr(0, slash).c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  register_pair<ours::UMtrToMain, orvik_proto::UMtrToMain>("UMtrToMain_feedback", motor_feedback_payload());
  register_pair<ours::UMainToAppStd, orvik_proto::UMainToAppStd>("UMainToAppStd_emg", emg_payload());
  register_pair<ours::UAppToMtr, orvik_proto::UAppToMtr>("UAppToMtr_factory", factory_payload());
  register_pair<ours_kit::SensorApp, tutel_proto::SensorApp>("SensorApp_imu_afe", sensor_data_payload());
  register_pair<ours_kit::SensorApp, tutel_proto::SensorApp>("SensorApp_ppg", ppg_payload());
  register_pair<ours_kit::AppSensor, tutel_proto::AppSensor>("AppSensor_config", sensor_request_payload());
  register_pair<ours_kit::SensorApp, tutel_proto::SensorApp>("SensorApp_10000_packed_runs", many_packed_runs_payload());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
