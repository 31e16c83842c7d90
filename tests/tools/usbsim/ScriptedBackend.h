// A device backend the test drives by hand: it keeps what the host sent and hands out what the test
// pushed, so transfers can be checked byte for byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tools/usbsim/DeviceBackend.h"

namespace usbsimtest {

class ScriptedBackend : public usbsim::DeviceBackend {
 public:
  void Receive(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    received_.insert(received_.end(), data, data + length);
  }
  std::vector<uint8_t> TakeOutput(size_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = std::min(max, output_.size());
    std::vector<uint8_t> out(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  void SetOutputCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = std::move(callback);
  }
  void Tick(uint64_t) override {}
  uint64_t NextTickMs() const override { return UINT64_MAX; }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    resets_++;
  }

  // Makes bytes available to the host, as a device with something to say would.
  void Push(const std::vector<uint8_t>& bytes) {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(mu_);
      output_.insert(output_.end(), bytes.begin(), bytes.end());
      callback = callback_;
    }
    if (callback) callback();
  }
  std::vector<uint8_t> Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return output_.size();
  }
  int Resets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> received_;   // guarded by mu_
  std::vector<uint8_t> output_;     // guarded by mu_
  std::function<void()> callback_;  // guarded by mu_
  int resets_ = 0;                  // guarded by mu_
};

}  // namespace usbsimtest
