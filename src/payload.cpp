#include "payload.hpp"

#include <string>
#include <utility>

#include "files.hpp"
#include "payload_names.hpp"
#include "process.hpp"

// Start and end of each embedded input file, laid out by the build's
// generated assembly file (see cmake/payloads.S.in).
extern "C" {
extern const std::byte vantrel_payload_firmware[];
extern const std::byte vantrel_payload_firmware_end[];
extern const std::byte vantrel_payload_tool[];
extern const std::byte vantrel_payload_tool_end[];
extern const std::byte vantrel_payload_library[];
extern const std::byte vantrel_payload_library_end[];
}

namespace vantrel {
namespace {

std::span<const std::byte> embedded(const std::byte* begin, const std::byte* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

const PayloadTable& payloads() {
  static const PayloadTable table = {
      .firmware = {firmware_file_name, embedded(vantrel_payload_firmware, vantrel_payload_firmware_end),
                   os::FileUse::data},
      .tool = {os::flash_tool_file_name(), embedded(vantrel_payload_tool, vantrel_payload_tool_end),
               os::FileUse::program},
      .library = {os::usb_library_file_name(), embedded(vantrel_payload_library, vantrel_payload_library_end),
                  os::FileUse::data},
  };
  return table;
}

namespace {

// Beside the payload's name, so that the rename stays in one folder, and this
// process's own, so that two updaters started together never share one.
std::string temporary_name(std::string_view file_name) {
  std::string name(file_name);
  name += '.';
  name += std::to_string(os::process_number());
  name += ".part";
  return name;
}

// Creates the file, writes all of `bytes` into it and closes it.
std::expected<void, PayloadFileFailure> write_whole_file(std::string_view name, std::span<const std::byte> bytes,
                                                         os::FileUse use) {
  auto file = os::create_for_writing(name, use);
  if (!file) return std::unexpected(PayloadFileFailure{PayloadFileState::not_created, std::move(file.error())});
  while (!bytes.empty()) {
    auto written = os::write_some(*file, bytes);
    if (!written) return std::unexpected(PayloadFileFailure{PayloadFileState::cut_short, std::move(written.error())});
    if (*written == 0) {
      return std::unexpected(PayloadFileFailure{PayloadFileState::cut_short,
                                                Error::own(ErrorClass::WriteZero, "failed to write whole buffer")});
    }
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  return {};
}

}  // namespace

std::expected<void, PayloadFileFailure> write_payload_file(std::string_view file_name, std::span<const std::byte> bytes,
                                                           os::FileUse use) {
  // A tool started meanwhile in the same folder (another updater's, run by a
  // script a moment later) must never read a part of the file: it is written
  // under a name of its own and renamed into place once whole, so that its
  // name shows nothing, the file it held, or the whole payload.
  const std::string temporary = temporary_name(file_name);
  auto written = write_whole_file(temporary, bytes, use);
  if (written) {
    auto renamed = os::replace_file(temporary, file_name);
    if (!renamed) {
      written = std::unexpected(PayloadFileFailure{PayloadFileState::cut_short, std::move(renamed.error())});
    }
  }
  // What could not be finished is no payload, and nothing of it stays.
  if (!written) (void)os::delete_file(temporary);
  return written;
}

PayloadSetWrite write_payloads() {
  PayloadSetWrite result;
  const PayloadTable& table = payloads();
  const std::pair<const Payload*, PayloadFileState*> rows[] = {
      {&table.firmware, &result.firmware}, {&table.tool, &result.tool}, {&table.library, &result.library}};
  for (auto [payload, state] : rows) {
    auto written = write_payload_file(payload->file_name, payload->bytes, payload->use);
    if (written) {
      *state = PayloadFileState::in_place;
      continue;
    }
    *state = written.error().state;
    if (!result.first_failure) {
      result.first_failure = PayloadWriteFailure{payload->file_name, std::move(written.error().error)};
    }
  }
  return result;
}

std::expected<void, Error> delete_payload_file(std::string_view file_name, PayloadFileState state) {
  auto deleted = os::delete_file(file_name);
  if (!deleted && state == PayloadFileState::cut_short && deleted.error().error_class == ErrorClass::NotFound) {
    return {};
  }
  return deleted;
}

}  // namespace vantrel
