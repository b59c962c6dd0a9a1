// Model of an STM32F4 system bootloader in USB DFU mode (DFU 1.1 with ST's
// DfuSe extensions), as seen from the host through endpoint 0. The libusb
// front end in libusb_sim.cpp turns libusb calls into calls on this class;
// the options and their environment variables are described there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint16_t vendor_id = 0x0483;
inline constexpr std::uint16_t product_id = 0xdf11;
inline constexpr std::uint16_t transfer_size = 2048;
inline constexpr std::uint32_t flash_base = 0x08000000;

// The internal flash of one STM32F4 part: the name the simulator knows it by,
// the interface string its bootloader gives, and its sectors from flash_base.
struct FlashLayout {
  const char* name;
  const char* interface_string;
  std::vector<std::uint32_t> sectors;
};

// The layouts of the F401xC, F401xE, F411xE, F405/F407 (the default) and
// F42x/F43x; nullptr for a name that is none of them.
const FlashLayout* find_flash_layout(const std::string& name);
const FlashLayout& default_flash_layout();

// Byte the internal flash holds at `offset` (from flash_base) before anything
// is erased or programmed: (offset * 7 + (offset >> 11)) % 251. It is never
// 0xFF, differs between neighbouring bytes, and a copy shifted by a DFU block
// (2048 bytes) differs from the original, so a dump shows exactly which bytes
// were erased or written.
constexpr std::uint8_t initial_flash_byte(std::uint32_t offset) {
  return static_cast<std::uint8_t>((offset * 7u + (offset >> 11)) % 251u);
}

enum class State : std::uint8_t {
  app_idle = 0,
  app_detach = 1,
  dfu_idle = 2,
  dnload_sync = 3,
  dnbusy = 4,
  dnload_idle = 5,
  manifest_sync = 6,
  manifest = 7,
  manifest_wait_reset = 8,
  upload_idle = 9,
  error = 10,
};

enum Status : std::uint8_t {
  ok = 0x00,
  err_target = 0x01,
  err_file = 0x02,
  err_write = 0x03,
  err_erase = 0x04,
  err_check_erased = 0x05,
  err_prog = 0x06,
  err_verify = 0x07,
  err_address = 0x08,
  err_notdone = 0x09,
  err_firmware = 0x0a,
  err_vendor = 0x0b,
  err_usbr = 0x0c,
  err_por = 0x0d,
  err_unknown = 0x0e,
  err_stalledpkt = 0x0f,
};

struct Options {
  const FlashLayout* layout = &default_flash_layout();
  // How long the flash takes; all zero for an instant device.
  std::uint32_t erase_ms_16k = 0;
  std::uint32_t erase_ms_64k = 0;
  std::uint32_t erase_ms_128k = 0;
  std::uint32_t program_us_per_kib = 0;
  // The device takes at most this many bytes of download data; the block
  // that would go beyond it is lost together with the device. Negative: no
  // limit.
  long long disconnect_after = -1;
  // 1-based number of the download data block that fails; 0: none.
  unsigned long error_block = 0;
  Status error_status = err_prog;
  // 1-based number of the page erase (Erase with an address) that fails
  // with erase_error_status, erasing nothing; 0: none.
  unsigned long error_erase = 0;
  Status erase_error_status = err_erase;
  // 1-based number of the DFU_GETSTATUS request that fails on the bus
  // (LIBUSB_ERROR_IO), changing nothing in the device; 0: none.
  unsigned long error_getstatus = 0;
  // The device leaves the bus right after it has reported the result of
  // this (1-based) download data block; 0: never.
  unsigned long gone_after_block = 0;

  // The device comes up in dfuERROR with this status; ok: in dfuIDLE.
  Status start_error = ok;
  // Read protection level 1: errVENDOR from the first DFU_GETSTATUS and on
  // Set Address Pointer, Erase, data blocks and uploads; Read Unprotect
  // still mass-erases and resets.
  bool read_protected = false;
  // Write-protected flash sectors (by number in the layout): erasing and
  // programming them is answered OK and changes nothing.
  std::vector<bool> write_protected;
  // false: programming flash or OTP clears bits (1 -> 0) whatever the cell
  // held and reports no error, as on the STM32F4. true: a cell that is not
  // erased fails with errPROG, as on families that check it.
  bool program_needs_erased = false;
  // Fixed bwPollTimeout values, whatever the operation takes (a ROM reports
  // constants); negative: report the operation's own time.
  long long poll_erase_ms = -1;  // Erase, mass erase, Read Unprotect
  long long poll_write_ms = -1;  // Set Address Pointer, data blocks
  // Flash contents at plug-in; empty: the pattern.
  std::vector<std::uint8_t> flash_contents;
};

// One alternate setting: a memory and its layout, as named in its interface
// string.
struct Memory {
  std::string name;  // interface string, e.g. "@Internal Flash  /0x08000000/..."
  std::uint32_t base = 0;
  std::vector<std::uint32_t> sectors;  // sizes in order from base
  bool erasable = false;
  // Flash cells (internal flash, OTP): programming follows the flash rule
  // (Options::program_needs_erased); otherwise a write replaces the bytes.
  bool flash_cells = false;
  std::vector<std::uint8_t> bytes;

  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
  bool contains(std::uint32_t address, std::uint32_t length) const;
  // Start and size of the sector holding `address` (which must be inside).
  std::pair<std::uint32_t, std::uint32_t> sector_at(std::uint32_t address) const;
};

class Bootloader {
 public:
  using clock = std::chrono::steady_clock;

  explicit Bootloader(const Options& options);

  // Whether the device is (still) on the bus in DFU mode. It leaves after
  // manifestation, a detach, a read unprotect, or an injected disconnect.
  bool present() const { return present_; }

  // A control transfer on endpoint 0, answered as libusb reports it: the
  // number of bytes transferred, or a negative libusb error code
  // (LIBUSB_ERROR_PIPE for a stalled request, LIBUSB_ERROR_NO_DEVICE once
  // the device is gone).
  // A request the device holds (NAKs) longer than `timeout_ms` fails with
  // LIBUSB_ERROR_TIMEOUT after that time, as libusb reports it, and is lost;
  // 0 waits as long as it takes.
  int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              std::uint8_t* data, std::uint16_t length, unsigned timeout_ms);

  // USB reset: back to dfuIDLE with status OK.
  void bus_reset();

  int alt_setting() const { return alt_; }
  bool set_alt_setting(int alt);
  int alt_count() const { return static_cast<int>(memories_.size()); }
  const Memory& memory(int alt) const { return memories_.at(static_cast<std::size_t>(alt)); }
  const std::vector<std::uint8_t>& flash() const { return memories_[0].bytes; }

  // Start addresses of the erased flash sectors in order, 0xFFFFFFFF for a
  // mass erase; taken (emptied) by the caller.
  std::vector<std::uint32_t> take_erase_events();

  // Bumped on every change of the flash contents.
  unsigned long flash_generation() const { return flash_generation_; }

  // Descriptors as the device sends them.
  std::vector<std::uint8_t> device_descriptor() const;
  std::vector<std::uint8_t> config_descriptor() const;
  std::vector<std::uint8_t> dfu_functional_descriptor() const;
  // String descriptor `index` (0: language IDs); empty if there is none.
  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) const;

  static constexpr std::uint8_t string_index_manufacturer = 1;
  static constexpr std::uint8_t string_index_product = 2;
  static constexpr std::uint8_t string_index_serial = 3;
  static constexpr std::uint8_t string_index_first_alt = 4;

 private:
  enum class Command { none, set_address, erase_page, mass_erase, read_unprotect, write_block };

  int standard_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::uint8_t* data, std::uint16_t length);
  int class_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                    std::uint16_t length, unsigned timeout_ms);
  int dnload(std::uint16_t block, const std::uint8_t* data, std::uint16_t length);
  int upload(std::uint16_t block, std::uint8_t* data, std::uint16_t length);
  int get_status(std::uint8_t* data, std::uint16_t length);
  int stall();
  void start_command();
  void finish_busy();
  Status run_write();
  std::uint32_t erase_ms(std::uint32_t sector_size) const;
  void erase_range(Memory& memory, std::uint32_t start, std::uint32_t size);
  bool write_protected(const Memory& memory, std::uint32_t address) const;

  Options options_;
  std::vector<Memory> memories_;
  int alt_ = 0;
  bool present_ = true;
  State state_ = State::dfu_idle;
  Status status_ = ok;
  std::uint32_t address_pointer_ = flash_base;

  Command command_ = Command::none;
  std::uint32_t command_address_ = 0;
  std::uint16_t command_block_ = 0;
  std::vector<std::uint8_t> command_data_;
  bool command_fails_ = false;

  Status busy_result_ = ok;
  clock::time_point busy_until_{};

  unsigned long long download_bytes_ = 0;
  unsigned long download_blocks_ = 0;
  unsigned long page_erases_ = 0;
  unsigned long status_requests_ = 0;
  bool leave_after_status_ = false;
  std::vector<std::uint32_t> erase_events_;
  unsigned long flash_generation_ = 0;
};

// Waits at least `us` microseconds.
void sleep_us(std::uint64_t us);

}  // namespace sim
