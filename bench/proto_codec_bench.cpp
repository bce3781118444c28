// Decode and encode throughput of the generated hand and kit messages against libprotobuf's
// generated code for the same schemas, with the ratios (ours / libprotobuf) printed after the run.
// Built and run by bench/proto_bench.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <random>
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

// Each side decodes the same payloads and encodes the same messages, taking them in turn.
template <class Ours, class Theirs>
void register_pair(const std::string& name, const std::vector<std::string>& payloads) {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<Ours> ours_messages;
  std::vector<Theirs> theirs_messages;
  std::size_t total = 0;
  for (const std::string& payload : payloads) {
    bytes.emplace_back(payload.begin(), payload.end());
    ours_messages.push_back(*Ours::decode(bytes.back()));
    theirs_messages.emplace_back().ParseFromString(payload);
    total += payload.size();
  }
  const std::size_t mean_size = total / payloads.size();
  benchmark::RegisterBenchmark(("decode/" + name + "/ours").c_str(), [bytes, mean_size](benchmark::State& st) {
    std::size_t i = 0;
    for (auto _ : st) {
      auto m = Ours::decode(bytes[i]);
      benchmark::DoNotOptimize(m);
      i = i + 1 == bytes.size() ? 0 : i + 1;
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mean_size));
  });
  benchmark::RegisterBenchmark(("decode/" + name + "/libprotobuf").c_str(),
                               [payloads, mean_size](benchmark::State& st) {
                                 std::size_t i = 0;
                                 for (auto _ : st) {
                                   Theirs m;
                                   benchmark::DoNotOptimize(m.ParseFromString(payloads[i]));
                                   i = i + 1 == payloads.size() ? 0 : i + 1;
                                 }
                                 st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mean_size));
                               });
  benchmark::RegisterBenchmark(("encode/" + name + "/ours").c_str(), [ours_messages, mean_size](benchmark::State& st) {
    std::size_t i = 0;
    for (auto _ : st) {
      auto out = ours_messages[i].encode();
      benchmark::DoNotOptimize(out);
      i = i + 1 == ours_messages.size() ? 0 : i + 1;
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mean_size));
  });
  benchmark::RegisterBenchmark(("encode/" + name + "/libprotobuf").c_str(),
                               [theirs_messages, mean_size](benchmark::State& st) {
                                 std::size_t i = 0;
                                 for (auto _ : st) {
                                   std::string out = theirs_messages[i].SerializeAsString();
                                   benchmark::DoNotOptimize(out);
                                   i = i + 1 == theirs_messages.size() ? 0 : i + 1;
                                 }
                                 st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mean_size));
                               });
}

template <class Ours, class Theirs>
void register_pair(const std::string& name, std::string payload) {
  register_pair<Ours, Theirs>(name, std::vector<std::string>{std::move(payload)});
}

// Packed repeated fields alone, one message per scalar kind the schemas use, at lengths from 1 to
// 300,000 elements. Values as the devices send them: varint kinds mostly one or two bytes with a
// share of larger and (for int32) negative ones, enums small, floats of any bits. Each length has
// payloads of different values, taken in turn, as a stream never repeats its readings: one
// payload over and over lets the branch predictor learn the lengths of its varints by heart, which
// it does for some 20,000 of them on this kind of machine. Together the payloads of a length hold
// about 2^17 elements (at least 2 payloads, at most 1024).
constexpr int kPackedLengths[] = {1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000};

template <class Add>
std::vector<std::string> packed_payloads(int n, Add add) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<std::string> out;
  const int variants = std::clamp((1 << 17) / n, 2, 1024);
  for (int v = 0; v < variants; ++v) out.push_back(add(rng, n));
  return out;
}

void register_packed() {
  for (int n : kPackedLengths) {
    const std::string len = std::to_string(n);
    register_pair<ours::Gesture, orvik_proto::Gesture>(
        "packed_int32/" + len, packed_payloads(n, [](auto& rng, int count) {
          orvik_proto::Gesture m;
          for (int i = 0; i < count; ++i) {
            const auto r = rng();
            m.add_gesture(r % 8 == 0 ? -static_cast<int>(r % 300) : static_cast<int>(r % (r % 4 == 1 ? 3000 : 120)));
          }
          return m.SerializeAsString();
        }));
    register_pair<ours::MotorGearsDef, orvik_proto::MotorGearsDef>(
        "packed_uint32/" + len, packed_payloads(n, [](auto& rng, int count) {
          orvik_proto::MotorGearsDef m;
          for (int i = 0; i < count; ++i) {
            const auto r = rng();
            m.add_motor_stall_cur_vs_pwms(r % 16 == 0 ? r : r % (r % 2 ? 20000 : 100));
          }
          return m.SerializeAsString();
        }));
    register_pair<ours::FingerFault, orvik_proto::FingerFault>(
        "packed_enum/" + len, packed_payloads(n, [](auto& rng, int count) {
          orvik_proto::FingerFault m;
          for (int i = 0; i < count; ++i) {
            m.add_finger_fault_status(static_cast<orvik_proto::FingerFaultStatusScope::FingerFaultStatus>(rng() % 5));
          }
          return m.SerializeAsString();
        }));
    register_pair<ours_kit::MagData, tutel_proto::MagData>(
        "packed_float/" + len, packed_payloads(n, [](auto& rng, int count) {
          tutel_proto::MagData m;
          for (int i = 0; i < count; ++i)
            m.add_mag_correction_data(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
          return m.SerializeAsString();
        }));
  }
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
        if (r.aggregate_name == "median") medians_[name] = r.GetAdjustedCPUTime();
      } else {
        times_[name] = r.GetAdjustedCPUTime();
      }
    }
  }
  void print_ratios() const {
    const auto& times = medians_.empty() ? times_ : medians_;
    std::printf("\nratio ours / libprotobuf (%s CPU time per operation; below 1 is faster):\n",
                medians_.empty() ? "last" : "median");
    // Packed kinds go into a table by operation and kind (rows) and length (columns).
    std::map<std::string, std::map<int, double>> packed;
    for (const auto& [name, t] : times) {
      const auto slash = name.rfind("/ours");
      if (slash == std::string::npos || slash + 5 != name.size()) continue;
      const std::string pair = name.substr(0, slash);
      const auto base = times.find(pair + "/libprotobuf");
      if (base == times.end()) continue;
      const double ratio = t / base->second;
      if (pair.find("/packed_") != std::string::npos) {
        const auto cut = pair.rfind('/');
        packed[pair.substr(0, cut)][std::stoi(pair.substr(cut + 1))] = ratio;
      } else {
        std::printf("  %-40s %.2f\n", pair.c_str(), ratio);
      }
    }
    if (packed.empty()) return;
    std::printf("\npacked fields by length (goal: at most 1 at every length)\n  %-22s", "");
    for (const auto& [n, r] : packed.begin()->second) std::printf(" %6d", n);
    std::printf("  worst\n");
    for (const auto& [group, row] : packed) {
      std::printf("  %-22s", group.c_str());
      double worst = 0;
      for (const auto& [n, r] : row) {
        std::printf(" %6.2f", r);
        worst = std::max(worst, r);
      }
      std::printf("  %5.2f\n", worst);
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
  register_packed();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
