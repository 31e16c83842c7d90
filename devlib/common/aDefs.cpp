#include "devlib/common/aDefs.h"

namespace {

// Display names of the product models. Each fits the 12-character model column of the device
// list, and none is a leading part of another: firmware model checks compare by prefix.
struct ModelName {
  uint32_t model;
  const char* name;
};

constexpr ModelName kModels[] = {
    {4, "QuadHub"},     {5, "OctoHub"},    {13, "DataLogger"}, {14, "PowerRail"},  {15, "SwitchBox"},
    {16, "RelayBank"},  {17, "AnalogIn"},  {18, "AnalogOut"},  {19, "DigitalIO"},  {20, "ThermoScan"},
    {21, "MotorDrive"}, {22, "ServoCtrl"}, {23, "LinkRouter"}, {24, "PortSwitch"}, {25, "BatteryPak"},
    {26, "LoadBench"},  {27, "SignalGen"},
};

}  // namespace

extern "C" const char* aDefs_GetModelName(uint32_t model) {
  for (const ModelName& entry : kModels) {
    if (entry.model == model) return entry.name;
  }
  return "Unknown";
}
