// The STM32F4 system bootloader as a DfuSe device. What it does follows ST's
// DfuSe protocol (AN3156) and the way ST's USB DFU class code answers, as far
// as a host can tell them apart:
//
// - Every DFU_DNLOAD (a DfuSe command in block 0, data in blocks 2 and up)
//   leaves the device in dfuDNLOAD-SYNC. The next DFU_GETSTATUS starts the
//   operation and answers dfuDNBUSY with bwPollTimeout = the time it takes;
//   the one after that answers dfuDNLOAD-IDLE, or dfuERROR with the error
//   status. A request that arrives while the device is still busy is held
//   (the device NAKs) until the operation is over, so polling too early only
//   makes the transfer slower.
// - Data block n (n >= 2) goes to address pointer + (n - 2) * 2048, the
//   configured transfer size, whatever the block's own length; uploads read
//   the same way. Block 1 is not used.
// - Set Address Pointer or Erase with an address outside the memory of the
//   selected alternate setting fail with errTARGET, as AN3156 describes for
//   these commands. A data block (download or upload) that reaches outside
//   the memory fails with errADDRESS.
// - Programming flash clears bits: a cell ends up holding the AND of what it
//   held and what is written, with no error, as the STM32F4's flash
//   controller does. Optionally (the rule of the families whose controllers
//   check it) programming a byte that is not 0xFF fails with errPROG; the
//   bytes of the block before it are programmed, it and the rest are not.
//   OTP memory follows the same rule and cannot be erased. Option bytes and
//   the device feature word are replaced as written.
// - Bus timing: a request that comes while an operation is still running is
//   held (NAKed) until the operation ends, and fails with
//   LIBUSB_ERROR_TIMEOUT if that is longer than the caller's time-out. The
//   reported bwPollTimeout is the operation's time, or a fixed value per
//   kind of operation as a ROM reports it.
// - Read protection: errVENDOR in dfuERROR from the first DFU_GETSTATUS;
//   after DFU_CLRSTATUS every Set Address Pointer, Erase and data block
//   ends in dfuERROR with errVENDOR, an upload is stalled with it. Read
//   Unprotect works. Write-protected sectors answer erases and programming
//   with OK and keep their contents (AN2662: an erase of them gives no
//   error; the worst case is taken for programming too).
// - A zero-length DFU_DNLOAD in dfuIDLE or dfuDNLOAD-IDLE starts
//   manifestation ("leave"): the next DFU_GETSTATUS answers dfuMANIFEST, and
//   the device then resets into the application and is gone from the bus.
//   DFU_DETACH also resets into the application (bitWillDetach is set). Read
//   Unprotect mass-erases the flash and resets after the first DFU_GETSTATUS.
// - A request that is not allowed in the current state is stalled
//   (LIBUSB_ERROR_PIPE) and puts the device in dfuERROR with errSTALLEDPKT.
//   DFU_CLRSTATUS outside dfuERROR and DFU_ABORT in dfuERROR are not stalled;
//   like ST's code they report errUNKNOWN or change nothing.
#include "stm32_bootloader.hpp"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace sim {

namespace {

enum DfuRequest : std::uint8_t {
  dfu_detach = 0,
  dfu_dnload = 1,
  dfu_upload = 2,
  dfu_getstatus = 3,
  dfu_clrstatus = 4,
  dfu_getstate = 5,
  dfu_abort = 6,
};

constexpr std::uint8_t cmd_get_commands = 0x00;
constexpr std::uint8_t cmd_set_address = 0x21;
constexpr std::uint8_t cmd_erase = 0x41;
constexpr std::uint8_t cmd_read_unprotect = 0x92;

constexpr std::uint32_t mass_erase_mark = 0xFFFFFFFFu;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int copy_out(const std::vector<std::uint8_t>& from, std::uint8_t* to, std::uint16_t length) {
  std::size_t n = std::min<std::size_t>(from.size(), length);
  if (n > 0) std::memcpy(to, from.data(), n);
  return static_cast<int>(n);
}

Memory make_memory(std::string name, std::uint32_t base, std::vector<std::uint32_t> sectors, bool erasable,
                   bool flash_cells) {
  Memory m;
  m.name = std::move(name);
  m.base = base;
  m.sectors = std::move(sectors);
  m.erasable = erasable;
  m.flash_cells = flash_cells;
  std::uint32_t size = 0;
  for (auto s : m.sectors) size += s;
  m.bytes.assign(size, 0xFF);
  return m;
}

std::vector<std::uint32_t> sector_list(std::initializer_list<std::pair<int, std::uint32_t>> runs) {
  std::vector<std::uint32_t> sectors;
  for (auto [count, kib] : runs) sectors.insert(sectors.end(), static_cast<std::size_t>(count), kib * 1024);
  return sectors;
}

std::vector<Memory> stm32f4_memories(const FlashLayout& layout) {
  std::vector<Memory> list;
  // 'g' = readable, erasable, writeable; 'e' = readable, writeable.
  list.push_back(make_memory(layout.interface_string, flash_base, layout.sectors, true, true));
  for (std::uint32_t i = 0; i < list[0].size(); ++i) list[0].bytes[i] = initial_flash_byte(i);

  // Factory option bytes: read protection level 0 (0xAA), user options
  // 0xEF, no write protection; each followed by its complement.
  list.push_back(make_memory("@Option Bytes  /0x1FFFC000/01*016 e", 0x1FFFC000, {16}, false, false));
  const std::uint8_t option_bytes[16] = {0xEF, 0xAA, 0x10, 0x55, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0x0F, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(list[1].bytes.data(), option_bytes, sizeof option_bytes);

  list.push_back(make_memory("@OTP Memory /0x1FFF7800/01*512 e,01*016 e", 0x1FFF7800, {512, 16}, false, true));
  list.push_back(make_memory("@Device Feature/0xFFFF0000/01*004 e", 0xFFFF0000, {4}, false, false));
  std::fill(list[3].bytes.begin(), list[3].bytes.end(), 0x00);
  return list;
}

void append_le16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

const std::vector<FlashLayout>& flash_layouts() {
  static const std::vector<FlashLayout> layouts = [] {
    const char* const f401xc = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg";
    const char* const f4x1xe = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg";
    const auto small = sector_list({{4, 16}, {1, 64}, {1, 128}});
    const auto medium = sector_list({{4, 16}, {1, 64}, {3, 128}});
    const auto bank = sector_list({{4, 16}, {1, 64}, {7, 128}});
    auto two_banks = bank;
    two_banks.insert(two_banks.end(), bank.begin(), bank.end());
    return std::vector<FlashLayout>{
        {"f405", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", bank},
        {"f401xc", f401xc, small},
        {"f401xe", f4x1xe, medium},
        {"f411xe", f4x1xe, medium},
        {"f42x", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg", two_banks},
    };
  }();
  return layouts;
}

}  // namespace

const FlashLayout& default_flash_layout() { return flash_layouts().front(); }

const FlashLayout* find_flash_layout(const std::string& name) {
  for (const auto& layout : flash_layouts())
    if (name == layout.name) return &layout;
  return nullptr;
}

void sleep_us(std::uint64_t us) {
  if (us == 0) return;
#if defined(_WIN32)
  Sleep(static_cast<DWORD>((us + 999) / 1000));
#else
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
#endif
}

bool Memory::contains(std::uint32_t address, std::uint32_t length) const {
  if (address < base) return false;
  std::uint64_t end = static_cast<std::uint64_t>(address) + length;
  return end <= static_cast<std::uint64_t>(base) + size() && (length > 0 || address < base + size());
}

std::pair<std::uint32_t, std::uint32_t> Memory::sector_at(std::uint32_t address) const {
  std::uint32_t start = base;
  for (auto s : sectors) {
    if (address < start + s) return {start, s};
    start += s;
  }
  return {start, 0};
}

Bootloader::Bootloader(const Options& options) : options_(options), memories_(stm32f4_memories(*options.layout)) {
  if (options_.flash_contents.size() == memories_[0].bytes.size()) memories_[0].bytes = options_.flash_contents;
  options_.flash_contents.clear();
  options_.flash_contents.shrink_to_fit();
  if (options_.read_protected) {
    state_ = State::error;
    status_ = err_vendor;
  } else if (options_.start_error != ok) {
    state_ = State::error;
    status_ = options_.start_error;
  }
}

std::vector<std::uint32_t> Bootloader::take_erase_events() {
  std::vector<std::uint32_t> out;
  out.swap(erase_events_);
  return out;
}

bool Bootloader::set_alt_setting(int alt) {
  if (alt < 0 || alt >= alt_count()) return false;
  alt_ = alt;
  return true;
}

void Bootloader::bus_reset() {
  if (!present_) return;
  state_ = State::dfu_idle;
  status_ = ok;
  command_ = Command::none;
}

// --- descriptors ----------------------------------------------------------------

std::vector<std::uint8_t> Bootloader::device_descriptor() const {
  std::vector<std::uint8_t> d{18, LIBUSB_DT_DEVICE};
  append_le16(d, 0x0200);  // USB 2.0
  d.insert(d.end(), {0x00, 0x00, 0x00, 64});
  append_le16(d, vendor_id);
  append_le16(d, product_id);
  append_le16(d, 0x2200);  // bootloader version as the F4 ROM reports it
  d.insert(d.end(), {string_index_manufacturer, string_index_product, string_index_serial, 1});
  return d;
}

std::vector<std::uint8_t> Bootloader::dfu_functional_descriptor() const {
  // bitWillDetach | bitCanUpload | bitCanDnload, not manifestation tolerant.
  std::vector<std::uint8_t> d{9, 0x21, 0x0B};
  append_le16(d, 255);  // wDetachTimeOut
  append_le16(d, transfer_size);
  append_le16(d, 0x011a);  // DfuSe
  return d;
}

std::vector<std::uint8_t> Bootloader::config_descriptor() const {
  std::vector<std::uint8_t> d{9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0xC0, 50};
  for (int alt = 0; alt < alt_count(); ++alt) {
    d.insert(d.end(), {9, LIBUSB_DT_INTERFACE, 0, static_cast<std::uint8_t>(alt), 0, 0xFE, 0x01, 0x02,
                       static_cast<std::uint8_t>(string_index_first_alt + alt)});
  }
  // The functional descriptor follows the last alternate setting, so libusb
  // hands it out as that setting's extra bytes.
  auto f = dfu_functional_descriptor();
  d.insert(d.end(), f.begin(), f.end());
  d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
  d[3] = static_cast<std::uint8_t>(d.size() >> 8);
  return d;
}

std::vector<std::uint8_t> Bootloader::string_descriptor(std::uint8_t index) const {
  if (index == 0) return {4, LIBUSB_DT_STRING, 0x09, 0x04};
  std::string text;
  if (index == string_index_manufacturer)
    text = "STMicroelectronics";
  else if (index == string_index_product)
    text = "STM32  BOOTLOADER";
  else if (index == string_index_serial)
    text = "3677388E3231";
  else if (index >= string_index_first_alt && index < string_index_first_alt + alt_count())
    text = memories_[index - string_index_first_alt].name;
  else
    return {};
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
  for (char c : text) append_le16(d, static_cast<std::uint8_t>(c));
  return d;
}

// --- requests --------------------------------------------------------------------

int Bootloader::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length, unsigned timeout_ms) {
  if (!present_) return LIBUSB_ERROR_NO_DEVICE;
  if (length > 0 && data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;

  const std::uint8_t type = request_type & 0x60;
  const std::uint8_t recipient = request_type & 0x1F;
  if (type == LIBUSB_REQUEST_TYPE_STANDARD) return standard_request(request_type, request, value, index, data, length);
  if (type == LIBUSB_REQUEST_TYPE_CLASS && recipient == LIBUSB_RECIPIENT_INTERFACE && index == 0)
    return class_request(request_type, request, value, data, length, timeout_ms);
  return LIBUSB_ERROR_PIPE;
}

int Bootloader::standard_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                 std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
  const bool in = request_type & LIBUSB_ENDPOINT_IN;
  const std::uint8_t recipient = request_type & 0x1F;
  switch (request) {
    case LIBUSB_REQUEST_GET_DESCRIPTOR: {
      if (!in) break;
      std::uint8_t desc_type = value >> 8, desc_index = value & 0xFF;
      std::vector<std::uint8_t> d;
      if (desc_type == LIBUSB_DT_DEVICE)
        d = device_descriptor();
      else if (desc_type == LIBUSB_DT_CONFIG && desc_index == 0)
        d = config_descriptor();
      else if (desc_type == LIBUSB_DT_STRING)
        d = string_descriptor(desc_index);
      else if (desc_type == 0x21)
        d = dfu_functional_descriptor();
      if (d.empty()) break;
      return copy_out(d, data, length);
    }
    case LIBUSB_REQUEST_GET_STATUS:
      if (!in) break;
      return copy_out({0, 0}, data, length);
    case LIBUSB_REQUEST_GET_CONFIGURATION:
      if (!in) break;
      return copy_out({1}, data, length);
    case LIBUSB_REQUEST_SET_CONFIGURATION:
      if (in || value > 1) break;
      return 0;
    case LIBUSB_REQUEST_GET_INTERFACE:
      if (!in || recipient != LIBUSB_RECIPIENT_INTERFACE || index != 0) break;
      return copy_out({static_cast<std::uint8_t>(alt_)}, data, length);
    case LIBUSB_REQUEST_SET_INTERFACE:
      if (in || recipient != LIBUSB_RECIPIENT_INTERFACE || index != 0 || !set_alt_setting(value)) break;
      return 0;
    default: break;
  }
  return LIBUSB_ERROR_PIPE;
}

int Bootloader::stall() {
  state_ = State::error;
  status_ = err_stalledpkt;
  return LIBUSB_ERROR_PIPE;
}

int Bootloader::class_request(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint8_t* data,
                              std::uint16_t length, unsigned timeout_ms) {
  const bool in = request_type & LIBUSB_ENDPOINT_IN;
  const bool wants_in = request == dfu_upload || request == dfu_getstatus || request == dfu_getstate;
  if (request > dfu_abort || in != wants_in) return stall();

  if (request == dfu_getstatus && ++status_requests_ == options_.error_getstatus) return LIBUSB_ERROR_IO;

  if (state_ == State::dnbusy) {
    // The device does not answer before the operation is over; the host
    // gives up after its time-out, and the request is lost.
    auto now = clock::now();
    if (now < busy_until_) {
      auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(busy_until_ - now).count();
      if (timeout_ms != 0 && left_us > std::int64_t{timeout_ms} * 1000) {
        sleep_us(std::uint64_t{timeout_ms} * 1000);
        return LIBUSB_ERROR_TIMEOUT;
      }
      sleep_us(static_cast<std::uint64_t>(left_us));
    }
    finish_busy();
    if (request == dfu_getstatus) {
      std::uint8_t reply[6] = {status_, 0, 0, 0, static_cast<std::uint8_t>(state_), 0};
      std::size_t n = std::min<std::size_t>(6, length);
      std::memcpy(data, reply, n);
      if (leave_after_status_) present_ = false;
      return static_cast<int>(n);
    }
    if (leave_after_status_) {
      present_ = false;
      return LIBUSB_ERROR_NO_DEVICE;
    }
  }

  switch (request) {
    case dfu_detach:
      // bitWillDetach: the device resets into the application right away.
      present_ = false;
      return 0;
    case dfu_dnload: return dnload(value, data, length);
    case dfu_upload: return upload(value, data, length);
    case dfu_getstatus: return get_status(data, length);
    case dfu_clrstatus:
      if (state_ == State::error) {
        state_ = State::dfu_idle;
        status_ = ok;
      } else {
        state_ = State::error;
        status_ = err_unknown;
      }
      return 0;
    case dfu_getstate:
      if (length < 1) return stall();
      data[0] = static_cast<std::uint8_t>(state_);
      return 1;
    case dfu_abort:
      switch (state_) {
        case State::dfu_idle:
        case State::dnload_sync:
        case State::dnload_idle:
        case State::manifest_sync:
        case State::upload_idle:
          state_ = State::dfu_idle;
          status_ = ok;
          command_ = Command::none;
          break;
        default: break;
      }
      return 0;
  }
  return stall();
}

int Bootloader::dnload(std::uint16_t block, const std::uint8_t* data, std::uint16_t length) {
  if (state_ != State::dfu_idle && state_ != State::dnload_idle) return stall();
  if (length == 0) {
    state_ = State::manifest_sync;
    return 0;
  }
  if (length > transfer_size || block == 1) return stall();
  if (block == 0) {
    const std::uint8_t cmd = data[0];
    if ((cmd == cmd_set_address || cmd == cmd_erase) && length == 5) {
      command_ = cmd == cmd_set_address ? Command::set_address : Command::erase_page;
      command_address_ = le32(data + 1);
    } else if (cmd == cmd_erase && length == 1) {
      command_ = Command::mass_erase;
    } else if (cmd == cmd_read_unprotect && length == 1) {
      command_ = Command::read_unprotect;
    } else {
      return stall();
    }
    command_fails_ = false;
  } else {
    if (options_.disconnect_after >= 0 &&
        download_bytes_ + length > static_cast<unsigned long long>(options_.disconnect_after)) {
      present_ = false;
      return LIBUSB_ERROR_NO_DEVICE;
    }
    download_bytes_ += length;
    ++download_blocks_;
    command_ = Command::write_block;
    command_block_ = block;
    command_data_.assign(data, data + length);
    command_fails_ = options_.error_block != 0 && download_blocks_ == options_.error_block;
  }
  state_ = State::dnload_sync;
  return length;
}

int Bootloader::upload(std::uint16_t block, std::uint8_t* data, std::uint16_t length) {
  if (state_ != State::dfu_idle && state_ != State::upload_idle) return stall();
  if (block == 0) {
    const std::vector<std::uint8_t> commands{cmd_get_commands, cmd_set_address, cmd_erase, cmd_read_unprotect};
    int n = copy_out(commands, data, length);
    state_ = length > 3 ? State::dfu_idle : State::upload_idle;
    return n;
  }
  if (block == 1) return stall();
  if (options_.read_protected) {
    state_ = State::error;
    status_ = err_vendor;
    return LIBUSB_ERROR_PIPE;
  }
  const Memory& m = memories_[static_cast<std::size_t>(alt_)];
  const std::uint64_t address = address_pointer_ + static_cast<std::uint64_t>(block - 2) * transfer_size;
  if (address < m.base || address >= static_cast<std::uint64_t>(m.base) + m.size()) {
    state_ = State::error;
    status_ = err_address;
    return LIBUSB_ERROR_PIPE;
  }
  const std::uint32_t offset = static_cast<std::uint32_t>(address - m.base);
  const std::uint32_t n = std::min<std::uint32_t>(length, m.size() - offset);
  std::memcpy(data, m.bytes.data() + offset, n);
  // A short block ends the upload.
  state_ = n < length ? State::dfu_idle : State::upload_idle;
  return static_cast<int>(n);
}

int Bootloader::get_status(std::uint8_t* data, std::uint16_t length) {
  std::uint32_t poll_ms = 0;
  bool leave = false;
  if (state_ == State::dnload_sync) {
    const bool erase =
        command_ == Command::erase_page || command_ == Command::mass_erase || command_ == Command::read_unprotect;
    start_command();
    const long long fixed_ms = erase ? options_.poll_erase_ms : options_.poll_write_ms;
    if (fixed_ms >= 0) {
      poll_ms = static_cast<std::uint32_t>(std::min<long long>(fixed_ms, 0xFFFFFF));
    } else {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(busy_until_ - clock::now()).count();
      poll_ms = left > 0 ? static_cast<std::uint32_t>((left + 999) / 1000) : 0;
      poll_ms = std::min<std::uint32_t>(poll_ms, 0xFFFFFF);
    }
  } else if (state_ == State::manifest_sync) {
    // Not manifestation tolerant: after this answer the device resets
    // into the application.
    state_ = State::manifest;
    leave = true;
  }
  std::uint8_t reply[6] = {status_,
                           static_cast<std::uint8_t>(poll_ms & 0xFF),
                           static_cast<std::uint8_t>((poll_ms >> 8) & 0xFF),
                           static_cast<std::uint8_t>((poll_ms >> 16) & 0xFF),
                           static_cast<std::uint8_t>(state_),
                           0};
  std::size_t n = std::min<std::size_t>(6, length);
  std::memcpy(data, reply, n);
  if (leave) present_ = false;
  if (state_ == State::dnbusy && command_ == Command::read_unprotect) present_ = false;
  return static_cast<int>(n);
}

std::uint32_t Bootloader::erase_ms(std::uint32_t sector_size) const {
  switch (sector_size) {
    case 16 * 1024: return options_.erase_ms_16k;
    case 64 * 1024: return options_.erase_ms_64k;
    case 128 * 1024: return options_.erase_ms_128k;
    default: return 0;  // option bytes and the like: no measurable time
  }
}

void Bootloader::erase_range(Memory& memory, std::uint32_t start, std::uint32_t size) {
  for (std::uint32_t address = start; address - start < size; ++address)
    if (!write_protected(memory, address)) memory.bytes[address - memory.base] = 0xFF;
  if (&memory == &memories_[0]) ++flash_generation_;
}

bool Bootloader::write_protected(const Memory& memory, std::uint32_t address) const {
  if (&memory != &memories_[0] || options_.write_protected.empty()) return false;
  std::uint32_t start = memory.base;
  for (std::size_t i = 0; i < memory.sectors.size(); ++i) {
    if (address - start < memory.sectors[i]) return i < options_.write_protected.size() && options_.write_protected[i];
    start += memory.sectors[i];
  }
  return false;
}

void Bootloader::start_command() {
  Memory& m = memories_[static_cast<std::size_t>(alt_)];
  Status result = ok;
  std::uint64_t busy_us = 0;
  if (options_.read_protected && command_ != Command::read_unprotect && command_ != Command::none) {
    busy_result_ = err_vendor;
    busy_until_ = clock::now();
    state_ = State::dnbusy;
    status_ = ok;
    return;
  }
  switch (command_) {
    case Command::set_address:
      if (m.contains(command_address_, 1))
        address_pointer_ = command_address_;
      else
        result = err_target;
      break;
    case Command::erase_page:
      if (m.erasable && m.contains(command_address_, 1)) {
        auto [start, size] = m.sector_at(command_address_);
        busy_us = std::uint64_t{erase_ms(size)} * 1000;
        if (++page_erases_ == options_.error_erase) {
          result = options_.erase_error_status;
        } else if (!write_protected(m, start)) {
          erase_range(m, start, size);
          erase_events_.push_back(start);
        }
      } else {
        result = err_target;
      }
      break;
    case Command::mass_erase:
    case Command::read_unprotect:
      if (m.erasable || command_ == Command::read_unprotect) {
        Memory& flash = memories_[0];
        for (auto s : flash.sectors) busy_us += std::uint64_t{erase_ms(s)} * 1000;
        erase_range(flash, flash.base, flash.size());
        erase_events_.push_back(mass_erase_mark);
      } else {
        result = err_target;
      }
      break;
    case Command::write_block:
      busy_us = (std::uint64_t{command_data_.size()} * options_.program_us_per_kib + 1023) / 1024;
      result = command_fails_ ? options_.error_status : run_write();
      break;
    case Command::none: break;
  }
  busy_result_ = result;
  busy_until_ = clock::now() + std::chrono::microseconds(busy_us);
  state_ = State::dnbusy;
  status_ = ok;
}

Status Bootloader::run_write() {
  Memory& m = memories_[static_cast<std::size_t>(alt_)];
  const std::uint64_t address = address_pointer_ + static_cast<std::uint64_t>(command_block_ - 2) * transfer_size;
  const auto length = static_cast<std::uint32_t>(command_data_.size());
  if (address > 0xFFFFFFFFu || !m.contains(static_cast<std::uint32_t>(address), length)) return err_address;
  std::uint8_t* cell = m.bytes.data() + (address - m.base);
  Status result = ok;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (write_protected(m, static_cast<std::uint32_t>(address) + i)) continue;
    // RAM takes any byte; flash cells only clear bits, and a part that
    // programs erased cells only refuses any other.
    if (m.flash_cells && !options_.program_needs_erased) {
      cell[i] &= command_data_[i];
      continue;
    }
    if (m.flash_cells && cell[i] != 0xFF) {
      result = err_prog;
      break;
    }
    cell[i] = command_data_[i];
  }
  if (&m == &memories_[0]) ++flash_generation_;
  return result;
}

void Bootloader::finish_busy() {
  leave_after_status_ = command_ == Command::write_block && options_.gone_after_block != 0 &&
                        download_blocks_ == options_.gone_after_block;
  if (busy_result_ == ok) {
    state_ = State::dnload_idle;
    status_ = ok;
  } else {
    state_ = State::error;
    status_ = busy_result_;
  }
  command_ = Command::none;
}

}  // namespace sim
