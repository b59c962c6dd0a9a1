// The updater's entry point and the one fixed order in which an update runs.
#include <source_location>
#include <string>

#include "build_settings.hpp"
#include "console.hpp"
#include "flash_tool.hpp"
#include "outcome.hpp"
#include "payload.hpp"
#include "process.hpp"
#include "progress.hpp"

namespace vantrel {
namespace {

constexpr BuildSettings settings{build::firmware_version, build::support_address, build::driver_tool_address};

void delete_or_stop(std::string_view path, PayloadFileState state, std::string_view failure_text,
                    std::source_location where = std::source_location::current()) {
  auto deleted = delete_payload_file(path, state);
  if (!deleted) fatal_stop(std::string(failure_text) + ": " + detail_form(deleted.error()), where);
}

// The last wait: its failure is a fatal stop that names the wait itself.
void wait_or_stop(std::source_location where = std::source_location::current()) {
  auto last = wait_for_line();
  if (!last) fatal_stop(std::string(generic_failure_text) + ": " + detail_form(last.error()), where);
}

// On a console, the tool's progress bars become one short line under the
// "Updating" notice while it runs; elsewhere the tool's output is only captured.
OutputObserver progress_observer() {
  if (!can_show_status_line()) return {};
  return [reader = ProgressReader()](std::string_view piece) mutable {
    if (auto progress = reader.read(piece)) show_status_line(progress_texts(*progress));
  };
}

void run_update_sequence() {
  write_text({"\nThis program will update your Vantrel device to version ", build::firmware_version,
              ". Please connect your device to this computer with a USB cable, and press the Power button "
              "while holding the Update button. Then press Enter to begin.\n"});
  (void)wait_for_line();  // whatever the first wait gives, the update goes on

  const PayloadTable& table = payloads();
  auto written = write_payloads();

  write_text("Updating. This may take up to one minute...\n");
  // A payload set that was not written whole is never flashed: the tool would
  // take whatever firmware.bin lies there (an older release left read-only, or
  // one cut short by a full disk) and might even report success. The first
  // write failure is reported as the launch error instead.
  ToolRunResult result = written.first_failure ? ToolRunResult(std::unexpected(std::move(written.first_failure->error)))
                                               : run_flash_tool(progress_observer());
  // Printing the report blanks the progress line first.
  report_outcome(std::move(result), settings);

  delete_or_stop(table.tool.file_name, written.tool, "Problem removing df-util");
  delete_or_stop(table.library.file_name, written.library, "Problem removing libusb");
  delete_or_stop(table.firmware.file_name, written.firmware, "Problem removing firmware");

  // An Enter pressed during the update, or a second one at the banner, must
  // not end the last wait before the owner has read the report.
  discard_typed_ahead();
  write_text("\nPress Enter to exit.\n");
  wait_or_stop();
}

}  // namespace
}  // namespace vantrel

int main() {
  vantrel::os::initialize_process();
  vantrel::run_update_sequence();
  vantrel::end_normally();
}
