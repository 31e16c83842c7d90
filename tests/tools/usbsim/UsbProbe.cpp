// usbsim_probe: a small libusb program run inside the usbsim program's testbed by the tests.
//   usbsim_probe list              one line per device: "VVVV:PPPP SERIAL" (ids in hex)
//   usbsim_probe sync SERIAL       sends the synchronisation request 0xAD 0x00 and prints the reply in hex
//   usbsim_probe exchange SERIAL HEX...  sends each HEX (bytes as pairs of digits) in turn and prints each reply
//   usbsim_probe hold SERIAL       claims the device's interface, prints "held", and keeps the claim until its
//                                  standard input ends (another program then finds the device taken)
//   usbsim_probe udev ATTR...      every device libudev lists, as a udev rule sees it: "device SYSPATH", then
//                                  its "SUBSYSTEM=", "ENV{DEVTYPE}=" and "ATTR{name}=" of each ATTR it has, then
//                                  the same of each parent, nearest first, each after a "parent SYSPATH" line
// Exit status 0 on success, 3 when the device is not found, 4 on a transfer failure, 2 on usage errors.
#include <libudev.h>
#include <libusb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

libusb_device_handle* _open(libusb_context* ctx, const char* serial) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* found = nullptr;
  for (ssize_t i = 0; i < n && !found; ++i) {
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(list[i], &d);
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char text[256] = {};
    const int r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
    if (r > 0 && std::strcmp(reinterpret_cast<char*>(text), serial) == 0) {
      found = h;
    } else {
      libusb_close(h);
    }
  }
  libusb_free_device_list(list, 1);
  return found;
}

int _list(libusb_context* ctx) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(list[i], &d);
    std::string serial = "?";
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) == 0) {
      unsigned char text[256] = {};
      if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0)
        serial = reinterpret_cast<char*>(text);
      libusb_close(h);
    }
    std::printf("%04X:%04X %s\n", d.idVendor, d.idProduct, serial.c_str());
  }
  libusb_free_device_list(list, 1);
  return 0;
}

int _sync(libusb_context* ctx, const char* serial) {
  libusb_device_handle* h = _open(ctx, serial);
  if (!h) {
    std::printf("not found\n");
    return 3;
  }
  int status = 4;
  unsigned char request[2] = {0xAD, 0x00};
  unsigned char reply[1024];
  int done = 0;
  if (libusb_claim_interface(h, 0) == 0 && libusb_bulk_transfer(h, 0x02, request, 2, &done, 1000) == 0 &&
      libusb_bulk_transfer(h, 0x81, reply, sizeof reply, &done, 2000) == 0) {
    for (int i = 0; i < done; ++i) std::printf(i ? " %02X" : "%02X", reply[i]);
    std::printf("\n");
    status = 0;
    libusb_release_interface(h, 0);
  }
  libusb_close(h);
  return status;
}

// Pairs of hexadecimal digits to bytes; false for anything else.
bool _hex(const char* text, std::vector<unsigned char>& bytes) {
  const size_t length = std::strlen(text);
  if (length == 0 || length % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < length; i += 2) {
    unsigned int byte = 0;
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    byte = static_cast<unsigned int>(std::strtoul(pair, &end, 16));
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    bytes.push_back(static_cast<unsigned char>(byte));
  }
  return true;
}

int _exchange(libusb_context* ctx, const char* serial, int count, char** requests) {
  libusb_device_handle* h = _open(ctx, serial);
  if (!h) {
    std::printf("not found\n");
    return 3;
  }
  int status = 4;
  if (libusb_claim_interface(h, 0) == 0) {
    status = 0;
    for (int r = 0; r < count && status == 0; ++r) {
      std::vector<unsigned char> request;
      if (!_hex(requests[r], request)) {
        std::fprintf(stderr, "usbsim_probe: not hexadecimal bytes: %s\n", requests[r]);
        status = 2;
        break;
      }
      unsigned char reply[1024];
      int done = 0;
      if (libusb_bulk_transfer(h, 0x02, request.data(), static_cast<int>(request.size()), &done, 1000) != 0 ||
          libusb_bulk_transfer(h, 0x81, reply, sizeof reply, &done, 2000) != 0) {
        status = 4;
        break;
      }
      for (int i = 0; i < done; ++i) std::printf(i ? " %02X" : "%02X", reply[i]);
      std::printf("\n");
    }
    libusb_release_interface(h, 0);
  }
  libusb_close(h);
  return status;
}

int _hold(libusb_context* ctx, const char* serial) {
  libusb_device_handle* h = _open(ctx, serial);
  if (!h) {
    std::printf("not found\n");
    return 3;
  }
  int status = 4;
  if (libusb_claim_interface(h, 0) == 0) {
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    libusb_release_interface(h, 0);
    status = 0;
  }
  libusb_close(h);
  return status;
}

void _print_udev_device(udev_device* device, const char* heading, int count, char** attributes) {
  std::printf("%s %s\n", heading, udev_device_get_syspath(device));
  if (const char* subsystem = udev_device_get_subsystem(device)) std::printf("SUBSYSTEM=%s\n", subsystem);
  if (const char* type = udev_device_get_devtype(device)) std::printf("ENV{DEVTYPE}=%s\n", type);
  for (int i = 0; i < count; ++i) {
    if (const char* value = udev_device_get_sysattr_value(device, attributes[i]))
      std::printf("ATTR{%s}=%s\n", attributes[i], value);
  }
}

int _udev(int count, char** attributes) {
  udev* context = udev_new();
  if (!context) return 4;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  int status = enumerate && udev_enumerate_scan_devices(enumerate) == 0 ? 0 : 4;
  udev_list_entry* entry = status == 0 ? udev_enumerate_get_list_entry(enumerate) : nullptr;
  for (; entry; entry = udev_list_entry_get_next(entry)) {
    udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (!device) continue;
    _print_udev_device(device, "device", count, attributes);
    // Parents belong to the device they were asked of.
    for (udev_device* parent = udev_device_get_parent(device); parent; parent = udev_device_get_parent(parent))
      _print_udev_device(parent, "parent", count, attributes);
    udev_device_unref(device);
  }
  if (enumerate) udev_enumerate_unref(enumerate);
  udev_unref(context);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "udev") == 0) return _udev(argc - 2, argv + 2);
  if (argc < 2 || ((std::strcmp(argv[1], "sync") == 0 || std::strcmp(argv[1], "hold") == 0) && argc != 3) ||
      (std::strcmp(argv[1], "exchange") == 0 && argc < 4)) {
    std::fprintf(stderr, "usage: usbsim_probe list | sync SERIAL | exchange SERIAL HEX... | hold SERIAL | udev ATTR...\n");
    return 2;
  }
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 4;
  int status = 0;
  if (std::strcmp(argv[1], "list") == 0) {
    status = _list(ctx);
  } else if (std::strcmp(argv[1], "hold") == 0) {
    status = _hold(ctx, argv[2]);
  } else if (std::strcmp(argv[1], "exchange") == 0) {
    status = _exchange(ctx, argv[2], argc - 3, argv + 3);
  } else {
    status = _sync(ctx, argv[2]);
  }
  libusb_exit(ctx);
  return status;
}
