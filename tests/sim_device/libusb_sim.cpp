// libusb-1.0 with one simulated device attached: an STM32F4 system bootloader
// in USB DFU mode with ST's DfuSe extensions (stm32_bootloader.cpp), so that
// the real dfu-util can flash it without hardware.
//
// Tests: tests/e2e/test_sim_dfu_util.py and test_sim_protocol.py (CTest
// label `sim`).
//
// Build: the CMake target `sim_device` makes libusb-1.0.dll (Windows,
// mingw-w64, needing only Windows' own DLLs) or libusb-1.0.so.0 (Linux,
// SONAME libusb-1.0.so.0). Put it beside dfu-util.exe, or beside a dfu-util
// whose rpath is $ORIGIN (or point LD_LIBRARY_PATH at it), and run e.g.
//
//   dfu-util -d 0483:df11 -a 0 -s 0x08000000 -D firmware.bin
//
// The device: USB ID 0483:df11, bcdDevice 0x2200, manufacturer
// "STMicroelectronics", product "STM32  BOOTLOADER", serial "3677388E3231",
// bus 1, port 1, address 5, one configuration with one DFU interface
// (class FE/01/02) and four alternate settings:
//
//   0 "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"   (1 MiB;
//                                          see VANTREL_SIM_LAYOUT)
//   1 "@Option Bytes  /0x1FFFC000/01*016 e"
//   2 "@OTP Memory /0x1FFF7800/01*512 e,01*016 e"
//   3 "@Device Feature/0xFFFF0000/01*004 e"
//
// and a DFU functional descriptor (after the last alternate setting, as on
// the real part): bcdDFUVersion 0x011a, wTransferSize 2048, bmAttributes
// 0x0B (can download, can upload, will detach), wDetachTimeOut 255.
//
// The internal flash starts with the pattern
//   byte at 0x08000000 + i = (i * 7 + (i >> 11)) % 251
// which never holds 0xFF, so a dump shows which sectors were erased and which
// bytes were written. The option bytes start as shipped (level 0, no write
// protection), the OTP area erased (0xFF).
//
// The device is plugged in by the first libusb_init() of a process and
// unplugged by the last libusb_exit(); each plug-in reads the environment
// afresh and starts from the pattern (or VANTREL_SIM_FLASH_FILE). It leaves the bus (and the device list)
// when it resets into the application: after manifestation (dfu-util's
// ":leave"), DFU_DETACH, or Read Unprotect.
//
// Environment (nothing else is read; nothing goes over any network):
//   VANTREL_SIM_LAYOUT=NAME        the part, as its internal flash (alternate
//                                  setting 0) shows it:
//                                  f401xc  256 KiB "@Internal Flash  /0x08000000/
//                                          04*016Kg,01*064Kg,01*128Kg"
//                                  f401xe, f411xe  512 KiB "...,01*064Kg,03*128Kg"
//                                  f405    1 MiB (the default; also F407)
//                                  f42x    2 MiB in two banks (also F43x):
//                                          "@Internal Flash  /0x08000000/04*016Kg,
//                                          01*064Kg,07*128Kg,04*016Kg,01*064Kg,
//                                          07*128Kg"
//                                  Addresses past the layout's end are refused
//                                  as on the part: Set Address Pointer and Erase
//                                  with errTARGET, a data block with errADDRESS.
//   VANTREL_SIM_FLASH_DUMP=FILE    write the whole internal flash of the layout
//                                  (from 0x08000000) to FILE whenever a handle is
//                                  closed, at the last libusb_exit() and when
//                                  the process ends (even through exit()
//                                  without libusb_exit()). Under Wine, FILE is
//                                  opened as a Windows path: Z:\work\x.bin
//                                  always works, /work/x.bin while the
//                                  current drive is Z: (a Unix working folder).
//   VANTREL_SIM_ERASE_LOG=FILE     emptied at plug-in; every sector erase
//                                  appends a line "0x08004000" (the sector's
//                                  start), a mass erase the line "mass-erase".
//   VANTREL_SIM_NO_DEVICE=1        the device list is empty.
//   VANTREL_SIM_OPEN_FAILS=1       libusb_open() fails with
//                                  LIBUSB_ERROR_NOT_SUPPORTED, as on Windows
//                                  without the WinUSB driver; =access gives
//                                  LIBUSB_ERROR_ACCESS (no permission, Linux).
//   VANTREL_SIM_DISCONNECT_AFTER=N the device takes at most N bytes of download
//                                  data; the block that would go beyond N is
//                                  lost and the device with it: that transfer
//                                  and all later ones fail with
//                                  LIBUSB_ERROR_NO_DEVICE.
//   VANTREL_SIM_ERROR_BLOCK=N      the N-th download data block (counting from
//                                  1, commands not counted) is not written:
//                                  the device ends in dfuERROR with errPROG,
//                                  or with VANTREL_SIM_ERROR_STATUS=S (a
//                                  number 1-15 or a name such as errVERIFY).
//   VANTREL_SIM_ERROR_ERASE=N      the N-th page erase (counting from 1) erases
//                                  nothing and ends in dfuERROR with errERASE
//                                  (or VANTREL_SIM_ERROR_STATUS).
//   VANTREL_SIM_ERROR_GETSTATUS=N  the N-th DFU_GETSTATUS (counting from 1, from
//                                  plug-in) fails on the bus with
//                                  LIBUSB_ERROR_IO; the device goes on as if
//                                  it had not been asked.
//   VANTREL_SIM_GONE_AFTER_BLOCK=N once it has reported the result of the N-th
//                                  download data block, the device leaves the
//                                  bus (a part that resets after the last
//                                  block): later transfers fail with
//                                  LIBUSB_ERROR_NO_DEVICE.
//   VANTREL_SIM_START_ERROR=S      the device comes up in dfuERROR with status S
//                                  (as VANTREL_SIM_ERROR_STATUS; a bare ROM
//                                  bootloader mostly says errFIRMWARE).
//   VANTREL_SIM_READ_PROTECTED=1   read protection: dfuERROR with errVENDOR at
//                                  plug-in; after DFU_CLRSTATUS, Set Address
//                                  Pointer, Erase and data blocks end in
//                                  dfuERROR with errVENDOR and uploads are
//                                  stalled with it. Read Unprotect still
//                                  mass-erases and resets (the next plug-in
//                                  is protected again).
//   VANTREL_SIM_WRITE_PROTECT=LIST write-protected flash sectors, by number in
//                                  the layout ("0,2-4", or "all"): erasing and
//                                  programming them is answered OK and their
//                                  contents stay (the erase log does not list
//                                  them).
//   VANTREL_SIM_PROGRAM_RULE=R     f4 (the default): programming clears bits,
//                                  a cell ends up with the AND of old and new
//                                  bytes, with no error; errPROG: programming
//                                  a byte that is not 0xFF fails with errPROG
//                                  and the block is written only up to it.
//   VANTREL_SIM_FLASH_FILE=FILE    the part's own flash: read at plug-in if FILE
//                                  exists (it must hold the whole flash of the
//                                  layout), written back whenever the dump is,
//                                  so that runs one after the other act on one
//                                  part. Opened like VANTREL_SIM_FLASH_DUMP.
//   VANTREL_SIM_SLOW=1             datasheet timings of an STM32F40x at
//                                  2.7-3.6 V (x32): sector erase 250 ms
//                                  (16 KiB), 550 ms (64 KiB), 1000 ms
//                                  (128 KiB), mass erase their sum (8.55 s),
//                                  programming 16 us per word = 4096 us/KiB.
//   VANTREL_SIM_ERASE_MS=N         every sector erase takes N ms.
//   VANTREL_SIM_PROGRAM_US_PER_KB=N programming takes N us per KiB.
//                                  (These two override VANTREL_SIM_SLOW.)
//   VANTREL_SIM_POLL_MS=E[,W]      fixed bwPollTimeout, as a ROM reports it
//                                  whatever the operation takes: E ms for
//                                  Erase, mass erase and Read Unprotect, W ms
//                                  (default E) for Set Address Pointer and
//                                  data blocks. The F405's ROM says 100 ms for
//                                  a mass erase, which dfu-util knows and
//                                  waits 35 s for instead.
// With no timing variable the device is instant (bwPollTimeout 0). With one,
// DFU_GETSTATUS reports the operation's time as bwPollTimeout (or the fixed
// VANTREL_SIM_POLL_MS), and a request that comes while the operation is still
// running is held (NAKed) until it is over; held longer than the time-out the
// caller gave libusb_control_transfer() (dfu-util: 5 s), it fails with
// LIBUSB_ERROR_TIMEOUT after that time and is lost, the operation going on.
// A malformed value makes libusb_init() fail with LIBUSB_ERROR_INVALID_PARAM
// after a line on stderr.
//
// Only the synchronous part of libusb is offered (no asynchronous transfers,
// hotplug or poll file descriptors); the device has no endpoint besides 0.
// Not thread-safe: dfu-util uses libusb from one thread.
#include "stm32_bootloader.hpp"

#include <libusb.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#define SIM_API __declspec(dllexport)
#else
#define SIM_API __attribute__((visibility("default")))
#endif

struct libusb_context {
  int unused = 0;
};

struct libusb_device {
  int refs = 0;
};

struct libusb_device_handle {
  bool claimed = false;
};

namespace {

struct Settings {
  sim::Options options;
  std::string flash_dump;
  std::string flash_file;
  std::string erase_log;
  bool no_device = false;
  int open_error = 0;  // 0: libusb_open works
};

struct Simulator {
  Settings settings;
  sim::Bootloader device;
  unsigned long dumped_generation = ~0ul;
  unsigned long saved_generation = ~0ul;
  std::vector<libusb_device_handle*> handles;

  explicit Simulator(const Settings& s) : settings(s), device(s.options) {
    if (!settings.erase_log.empty()) {
      if (FILE* f = std::fopen(settings.erase_log.c_str(), "w")) std::fclose(f);
    }
  }

  // Writes the flash to the dump and the part's own file, each when it
  // changed since it was last written there.
  void write_dump() {
    write_flash(settings.flash_dump, dumped_generation);
    write_flash(settings.flash_file, saved_generation);
  }

  void write_flash(const std::string& path, unsigned long& written_generation) {
    if (path.empty() || written_generation == device.flash_generation()) return;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "sim_device: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    const auto& flash = device.flash();
    bool written = std::fwrite(flash.data(), 1, flash.size(), f) == flash.size();
    written = std::fclose(f) == 0 && written;
    if (written) written_generation = device.flash_generation();
  }

  void log_erases() {
    auto events = device.take_erase_events();
    if (events.empty() || settings.erase_log.empty()) return;
    FILE* f = std::fopen(settings.erase_log.c_str(), "a");
    if (!f) return;
    for (auto address : events) {
      if (address == 0xFFFFFFFFu)
        std::fputs("mass-erase\n", f);
      else
        std::fprintf(f, "0x%08X\n", static_cast<unsigned>(address));
    }
    std::fclose(f);
  }
};

int g_contexts = 0;  // open contexts, the default one included
bool g_default_context = false;
libusb_device g_device;
Simulator* g_sim = nullptr;

// Writes the dump if the process ends while the device is still plugged in.
struct ExitDump {
  ~ExitDump() {
    if (g_sim) g_sim->write_dump();
  }
} g_exit_dump;

std::optional<unsigned long long> parse_number(const char* name, const char* text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (!*text || errno != 0 || *end != '\0' || text[0] == '-') {
    std::fprintf(stderr, "sim_device: %s: not a number: '%s'\n", name, text);
    return std::nullopt;
  }
  return v;
}

std::optional<sim::Status> parse_status(const char* name, const char* text) {
  static const char* const names[] = {"OK",         "errTARGET",       "errFILE",     "errWRITE",
                                      "errERASE",   "errCHECK_ERASED", "errPROG",     "errVERIFY",
                                      "errADDRESS", "errNOTDONE",      "errFIRMWARE", "errVENDOR",
                                      "errUSBR",    "errPOR",          "errUNKNOWN",  "errSTALLEDPKT"};
  for (int i = 1; i < 16; ++i)
    if (std::strcmp(text, names[i]) == 0) return static_cast<sim::Status>(i);
  char* end = nullptr;
  long v = std::strtol(text, &end, 0);
  if (*text && *end == '\0' && v >= 1 && v <= 15) return static_cast<sim::Status>(v);
  std::fprintf(stderr, "sim_device: %s: not a DFU error status: '%s'\n", name, text);
  return std::nullopt;
}

// "0,2-4": sector numbers of the layout; "all".
std::optional<std::vector<bool>> parse_sectors(const char* text, std::size_t count) {
  std::vector<bool> sectors(count, false);
  if (std::strcmp(text, "all") == 0) return std::vector<bool>(count, true);
  const char* p = text;
  while (true) {
    char* end = nullptr;
    unsigned long first = std::strtoul(p, &end, 10), last = first;
    bool good = end != p && *p != '-' && *p != '+';
    if (good && *end == '-') {
      const char* q = end + 1;
      last = std::strtoul(q, &end, 10);
      good = end != q && *q != '-' && *q != '+';
    }
    if (!good || first > last || last >= count || (*end != ',' && *end != '\0')) {
      std::fprintf(stderr, "sim_device: VANTREL_SIM_WRITE_PROTECT: not sector numbers 0-%zu: '%s'\n", count - 1, text);
      return std::nullopt;
    }
    for (unsigned long i = first; i <= last; ++i) sectors[i] = true;
    if (*end == '\0') return sectors;
    p = end + 1;
  }
}

// The part's flash as a file of the layout's size; nullopt (after a line on
// stderr) for a file that exists but cannot be read or has another size.
std::optional<std::vector<std::uint8_t>> read_flash_file(const std::string& path, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return std::vector<std::uint8_t>{};  // a new part: the pattern
    std::fprintf(stderr, "sim_device: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size + 1);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || n != size) {
    std::fprintf(stderr, "sim_device: VANTREL_SIM_FLASH_FILE: %s does not hold %zu bytes of flash\n", path.c_str(),
                 size);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// Reads the environment; false after a malformed value.
bool read_settings(Settings& s) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  auto number = [&](const char* name, auto& target) {
    const char* v = env(name);
    if (!v) return true;
    auto n = parse_number(name, v);
    if (!n) return false;
    target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
    return true;
  };
  // A DFU error status, given to every target.
  auto status = [&](const char* name, auto&... targets) {
    const char* v = env(name);
    if (!v) return true;
    auto parsed = parse_status(name, v);
    if (!parsed) return false;
    ((targets = *parsed), ...);
    return true;
  };
  bool good = true;
  if (const char* v = env("VANTREL_SIM_LAYOUT")) {
    s.options.layout = sim::find_flash_layout(v);
    if (!s.options.layout) {
      std::fprintf(stderr, "sim_device: VANTREL_SIM_LAYOUT: not f401xc, f401xe, f411xe, f405 or f42x: '%s'\n", v);
      good = false;
    }
  }
  if (const char* v = env("VANTREL_SIM_FLASH_DUMP")) s.flash_dump = v;
  if (const char* v = env("VANTREL_SIM_ERASE_LOG")) s.erase_log = v;
  if (const char* v = env("VANTREL_SIM_NO_DEVICE")) s.no_device = std::strcmp(v, "0") != 0;
  if (const char* v = env("VANTREL_SIM_OPEN_FAILS")) {
    if (std::strcmp(v, "access") == 0)
      s.open_error = LIBUSB_ERROR_ACCESS;
    else if (std::strcmp(v, "0") != 0)
      s.open_error = LIBUSB_ERROR_NOT_SUPPORTED;
  }
  if (const char* v = env("VANTREL_SIM_SLOW"); v && std::strcmp(v, "0") != 0) {
    s.options.erase_ms_16k = 250;
    s.options.erase_ms_64k = 550;
    s.options.erase_ms_128k = 1000;
    s.options.program_us_per_kib = 4096;
  }
  std::uint32_t erase_ms = 0;
  if (env("VANTREL_SIM_ERASE_MS")) {
    good = number("VANTREL_SIM_ERASE_MS", erase_ms) && good;
    s.options.erase_ms_16k = s.options.erase_ms_64k = s.options.erase_ms_128k = erase_ms;
  }
  good = number("VANTREL_SIM_PROGRAM_US_PER_KB", s.options.program_us_per_kib) && good;
  good = number("VANTREL_SIM_DISCONNECT_AFTER", s.options.disconnect_after) && good;
  good = number("VANTREL_SIM_ERROR_BLOCK", s.options.error_block) && good;
  good = status("VANTREL_SIM_ERROR_STATUS", s.options.error_status, s.options.erase_error_status) && good;
  good = number("VANTREL_SIM_ERROR_ERASE", s.options.error_erase) && good;
  good = number("VANTREL_SIM_ERROR_GETSTATUS", s.options.error_getstatus) && good;
  good = number("VANTREL_SIM_GONE_AFTER_BLOCK", s.options.gone_after_block) && good;
  good = status("VANTREL_SIM_START_ERROR", s.options.start_error) && good;
  if (const char* v = env("VANTREL_SIM_READ_PROTECTED")) s.options.read_protected = std::strcmp(v, "0") != 0;
  if (const char* v = env("VANTREL_SIM_WRITE_PROTECT")) {
    auto sectors = parse_sectors(v, s.options.layout ? s.options.layout->sectors.size() : 1);
    if (sectors)
      s.options.write_protected = *sectors;
    else
      good = false;
  }
  if (const char* v = env("VANTREL_SIM_PROGRAM_RULE")) {
    if (std::strcmp(v, "errPROG") == 0) {
      s.options.program_needs_erased = true;
    } else if (std::strcmp(v, "f4") != 0) {
      std::fprintf(stderr, "sim_device: VANTREL_SIM_PROGRAM_RULE: not f4 or errPROG: '%s'\n", v);
      good = false;
    }
  }
  if (const char* v = env("VANTREL_SIM_POLL_MS")) {
    // E or E,W
    std::string text = v;
    const auto comma = text.find(',');
    const std::string erase = text.substr(0, comma);
    const std::string write = comma == std::string::npos ? erase : text.substr(comma + 1);
    auto e = parse_number("VANTREL_SIM_POLL_MS", erase.c_str());
    auto w = parse_number("VANTREL_SIM_POLL_MS", write.c_str());
    if (e && w && *e <= 0xFFFFFF && *w <= 0xFFFFFF) {
      s.options.poll_erase_ms = static_cast<long long>(*e);
      s.options.poll_write_ms = static_cast<long long>(*w);
    } else {
      if (e && w) std::fprintf(stderr, "sim_device: VANTREL_SIM_POLL_MS: more than 0xFFFFFF ms: '%s'\n", v);
      good = false;
    }
  }
  if (const char* v = env("VANTREL_SIM_FLASH_FILE"); v && good) {
    s.flash_file = v;
    std::size_t size = 0;
    for (auto sector : s.options.layout->sectors) size += sector;
    auto contents = read_flash_file(s.flash_file, size);
    if (contents)
      s.options.flash_contents = std::move(*contents);
    else
      good = false;
  }
  return good;
}

bool device_listed() { return g_sim && !g_sim->settings.no_device && g_sim->device.present(); }

bool is_our_device(libusb_device* dev) { return dev == &g_device; }

bool handle_open(libusb_device_handle* h) {
  if (!g_sim || !h) return false;
  for (auto* open : g_sim->handles)
    if (open == h) return true;
  return false;
}

struct ConfigBlock {
  libusb_config_descriptor config;
  libusb_interface interface_;
  libusb_interface_descriptor alts[8];
  unsigned char extra[16];
};

libusb_config_descriptor* make_config() {
  const sim::Bootloader& d = g_sim->device;
  auto* block = new ConfigBlock{};
  auto raw = d.config_descriptor();
  auto& c = block->config;
  c.bLength = raw[0];
  c.bDescriptorType = raw[1];
  c.wTotalLength = static_cast<uint16_t>(raw[2] | raw[3] << 8);
  c.bNumInterfaces = raw[4];
  c.bConfigurationValue = raw[5];
  c.iConfiguration = raw[6];
  c.bmAttributes = raw[7];
  c.MaxPower = raw[8];
  c.interface = &block->interface_;
  block->interface_.altsetting = block->alts;
  block->interface_.num_altsetting = d.alt_count();
  for (int alt = 0; alt < d.alt_count(); ++alt) {
    const std::uint8_t* p = raw.data() + 9 + 9 * alt;
    auto& a = block->alts[alt];
    a.bLength = p[0];
    a.bDescriptorType = p[1];
    a.bInterfaceNumber = p[2];
    a.bAlternateSetting = p[3];
    a.bNumEndpoints = p[4];
    a.bInterfaceClass = p[5];
    a.bInterfaceSubClass = p[6];
    a.bInterfaceProtocol = p[7];
    a.iInterface = p[8];
  }
  // Whatever follows the last interface descriptor belongs to it.
  const std::size_t tail = 9 + 9 * static_cast<std::size_t>(d.alt_count());
  std::memcpy(block->extra, raw.data() + tail, raw.size() - tail);
  auto& last = block->alts[d.alt_count() - 1];
  last.extra = block->extra;
  last.extra_length = static_cast<int>(raw.size() - tail);
  return &block->config;
}

void after_transfer() {
  if (g_sim) g_sim->log_erases();
}

}  // namespace

extern "C" {

SIM_API int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  if (g_contexts == 0) {
    Settings s;
    if (!read_settings(s)) return LIBUSB_ERROR_INVALID_PARAM;
    g_sim = new Simulator(s);
  }
  if (ctx) {
    *ctx = new libusb_context;
  } else {
    if (g_default_context) return LIBUSB_SUCCESS;
    g_default_context = true;
  }
  ++g_contexts;
  return LIBUSB_SUCCESS;
}

SIM_API void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  if (ctx) {
    delete ctx;
  } else {
    if (!g_default_context) return;
    g_default_context = false;
  }
  if (--g_contexts > 0 || !g_sim) return;
  g_sim->write_dump();
  for (auto* h : g_sim->handles) delete h;
  delete g_sim;
  g_sim = nullptr;
}

SIM_API void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

SIM_API void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

SIM_API int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL: {
      va_list ap;
      // libusb's own signature ends its named parameters with the enum, and
      // libusb reads its arguments the same way.
      va_start(ap, option);  // NOLINT(clang-diagnostic-varargs)
      int level = va_arg(ap, int);
      va_end(ap);
      return level >= LIBUSB_LOG_LEVEL_NONE && level <= LIBUSB_LOG_LEVEL_DEBUG ? LIBUSB_SUCCESS
                                                                               : LIBUSB_ERROR_INVALID_PARAM;
    }
    case LIBUSB_OPTION_USE_USBDK: return LIBUSB_ERROR_NOT_SUPPORTED;
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY: return LIBUSB_SUCCESS;
    default: return LIBUSB_ERROR_INVALID_PARAM;
  }
}

SIM_API const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version version = {1, 0, 26, 0, "", "simulated STM32 DfuSe bootloader"};
  return &version;
}

SIM_API int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

SIM_API int LIBUSB_CALL libusb_setlocale(const char* locale) {
  if (!locale || std::strlen(locale) < 2) return LIBUSB_ERROR_INVALID_PARAM;
  return LIBUSB_SUCCESS;  // messages stay in English
}

SIM_API const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
  }
}

SIM_API const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
  }
}

// --- devices ------------------------------------------------------------------------

SIM_API ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  if (!list) return LIBUSB_ERROR_INVALID_PARAM;
  if (!g_sim) return LIBUSB_ERROR_INVALID_PARAM;  // no libusb_init()
  const bool listed = device_listed();
  auto** out = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  if (listed) {
    out[0] = &g_device;
    ++g_device.refs;
  }
  *list = out;
  return listed ? 1 : 0;
}

SIM_API void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (auto** p = list; *p; ++p) --(*p)->refs;
  std::free(list);
}

SIM_API libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  if (dev) ++dev->refs;
  return dev;
}

SIM_API void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (dev) --dev->refs;
}

SIM_API uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 1; }

SIM_API uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device*) { return 1; }

SIM_API int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t* port_numbers, int length) {
  if (!port_numbers || length < 1) return LIBUSB_ERROR_OVERFLOW;
  port_numbers[0] = 1;
  return 1;
}

SIM_API int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t path_length) {
  return libusb_get_port_numbers(dev, path, path_length);
}

SIM_API libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

SIM_API uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device*) { return 5; }

SIM_API int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_FULL; }

SIM_API int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char) {
  return LIBUSB_ERROR_NOT_FOUND;  // endpoint 0 only
}

SIM_API int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device*, unsigned char) { return LIBUSB_ERROR_NOT_FOUND; }

SIM_API int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  if (!is_our_device(dev) || !desc || !g_sim) return LIBUSB_ERROR_INVALID_PARAM;
  auto raw = g_sim->device.device_descriptor();
  desc->bLength = raw[0];
  desc->bDescriptorType = raw[1];
  desc->bcdUSB = static_cast<uint16_t>(raw[2] | raw[3] << 8);
  desc->bDeviceClass = raw[4];
  desc->bDeviceSubClass = raw[5];
  desc->bDeviceProtocol = raw[6];
  desc->bMaxPacketSize0 = raw[7];
  desc->idVendor = static_cast<uint16_t>(raw[8] | raw[9] << 8);
  desc->idProduct = static_cast<uint16_t>(raw[10] | raw[11] << 8);
  desc->bcdDevice = static_cast<uint16_t>(raw[12] | raw[13] << 8);
  desc->iManufacturer = raw[14];
  desc->iProduct = raw[15];
  desc->iSerialNumber = raw[16];
  desc->bNumConfigurations = raw[17];
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                                     struct libusb_config_descriptor** config) {
  if (!is_our_device(dev) || !config || !g_sim) return LIBUSB_ERROR_INVALID_PARAM;
  if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
  *config = make_config();
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                            struct libusb_config_descriptor** config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

SIM_API int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                              struct libusb_config_descriptor** config) {
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_config_descriptor(dev, 0, config);
}

SIM_API void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  // ConfigBlock starts with the descriptor.
  delete reinterpret_cast<ConfigBlock*>(config);
}

// --- handles --------------------------------------------------------------------------

SIM_API int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (!is_our_device(dev) || !handle || !g_sim) return LIBUSB_ERROR_INVALID_PARAM;
  if (!device_listed()) return LIBUSB_ERROR_NO_DEVICE;
  if (g_sim->settings.open_error) return g_sim->settings.open_error;
  *handle = new libusb_device_handle;
  g_sim->handles.push_back(*handle);
  ++g_device.refs;
  return LIBUSB_SUCCESS;
}

SIM_API libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context*, uint16_t vendor_id,
                                                                          uint16_t product_id) {
  if (vendor_id != sim::vendor_id || product_id != sim::product_id) return nullptr;
  libusb_device_handle* h = nullptr;
  return libusb_open(&g_device, &h) == LIBUSB_SUCCESS ? h : nullptr;
}

SIM_API void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (!handle_open(handle)) return;
  auto& hs = g_sim->handles;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (*it == handle) {
      hs.erase(it);
      break;
    }
  }
  delete handle;
  --g_device.refs;
  g_sim->write_dump();
}

SIM_API libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
  return handle_open(handle) ? &g_device : nullptr;
}

SIM_API int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config) {
  if (!handle_open(handle) || !config) return LIBUSB_ERROR_INVALID_PARAM;
  if (!g_sim->device.present()) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (!g_sim->device.present()) return LIBUSB_ERROR_NO_DEVICE;
  if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
  for (auto* h : g_sim->handles)
    if (h->claimed) return LIBUSB_ERROR_BUSY;
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (!g_sim->device.present()) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
  for (auto* h : g_sim->handles)
    if (h != handle && h->claimed) return LIBUSB_ERROR_BUSY;
  handle->claimed = true;
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (interface_number != 0 || !handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
  handle->claimed = false;
  // Releasing puts the interface back to alternate setting 0.
  if (g_sim->device.present()) g_sim->device.set_alt_setting(0);
  return g_sim->device.present() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

SIM_API int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                         int alternate_setting) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (interface_number != 0 || !handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
  if (!g_sim->device.present()) return LIBUSB_ERROR_NO_DEVICE;
  if (!g_sim->device.set_alt_setting(alternate_setting)) return LIBUSB_ERROR_NOT_FOUND;
  return LIBUSB_SUCCESS;
}

SIM_API int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (!g_sim->device.present()) return LIBUSB_ERROR_NO_DEVICE;
  return LIBUSB_ERROR_NOT_FOUND;  // endpoint 0 only
}

SIM_API int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  // After it reset into the application the device is another one.
  if (!g_sim->device.present()) return LIBUSB_ERROR_NOT_FOUND;
  g_sim->device.bus_reset();
  return LIBUSB_SUCCESS;
}

#if defined(_WIN32)
constexpr int no_kernel_driver = LIBUSB_ERROR_NOT_SUPPORTED;
#else
constexpr int no_kernel_driver = LIBUSB_ERROR_NOT_FOUND;
#endif

SIM_API int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
#if defined(_WIN32)
  return LIBUSB_ERROR_NOT_SUPPORTED;
#else
  return 0;
#endif
}

SIM_API int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
  return handle_open(handle) ? no_kernel_driver : LIBUSB_ERROR_INVALID_PARAM;
}

SIM_API int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int) {
  return handle_open(handle) ? no_kernel_driver : LIBUSB_ERROR_INVALID_PARAM;
}

SIM_API int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
#if defined(_WIN32)
  return LIBUSB_ERROR_NOT_SUPPORTED;
#else
  return LIBUSB_SUCCESS;
#endif
}

SIM_API int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t bRequest,
                                                uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                                unsigned int timeout) {
  if (!handle_open(handle)) return LIBUSB_ERROR_INVALID_PARAM;
  int r = g_sim->device.control(request_type, bRequest, wValue, wIndex, data, wLength, timeout);
  after_transfer();
  return r;
}

SIM_API int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                           unsigned char* data, int length) {
  if (desc_index == 0 || !data || length < 1) return LIBUSB_ERROR_INVALID_PARAM;
  unsigned char buf[255];
  int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                  buf, 4, 1000);
  if (r < 0) return r;
  if (r != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  const uint16_t langid = static_cast<uint16_t>(buf[2] | buf[3] << 8);
  r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | desc_index), langid, buf, sizeof buf, 1000);
  if (r < 0) return r;
  if (r < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > r) return LIBUSB_ERROR_IO;
  int di = 0;
  for (int si = 2; si + 1 < buf[0] && di < length - 1; si += 2) data[di++] = buf[si + 1] ? '?' : buf[si];
  data[di] = '\0';
  return di;
}

}  // extern "C"
