"""The updater's texts (and the tool's command line) as its tests and the qualification expect them, byte
for byte, written down apart from src/ so that a change there shows here as a
failing test. The build settings they name (the firmware version, the support
address, the driver tool address) are parameters.
"""

# The names of the files the updater writes into its working folder.
FIRMWARE_NAME = "firmware.bin"


# The tool as the updater's launch names it (its argv[0]); its file adds the
# system's program extension.
TOOL_PROGRAM = "dfu-util"


def tool_name(windows):
    return TOOL_PROGRAM + ".exe" if windows else TOOL_PROGRAM


def library_name(windows):
    return "libusb-1.0.dll" if windows else "libusb-1.0.so.0"


def payload_names(windows):
    """The three, in the order the updater writes them."""
    return [FIRMWARE_NAME, tool_name(windows), library_name(windows)]


# The command line the updater starts the flashing tool with, after its name.
TOOL_ARGUMENTS = ["-d", "0483:df11", "-a", "0", "-s", "0x08000000", "-D", FIRMWARE_NAME]

UPDATING = b"Updating. This may take up to one minute...\n"
CLOSING = b"\nPress Enter to exit.\n"
# The failure reports' first sentence.
PROBLEM = "We've experienced a problem flashing the device."
SUPPORT_OPENING = b"\n" + PROBLEM.encode() + b" Please contact support: "
LAUNCH_FAILURE = b"Unable to run the Flash utility -"
# The banner's last sentence, which asks for the first Enter.
BEGIN_PROMPT = "Then press Enter to begin."
# The lines that a terminal shows for the notice and the closing prompt.
UPDATING_LINE = UPDATING.decode().rstrip("\n")
CLOSING_PROMPT = CLOSING.decode().strip("\n")

# The fatal stop where a payload file cannot be deleted, by its row of the
# payload table: the message names the payload so.
REMOVAL_NAMES = {"tool": "df-util", "library": "libusb", "firmware": "firmware"}


def removal_failure(row):
    return f"Problem removing {REMOVAL_NAMES[row]}"

# The fatal stop's message where the failing step has no text of its own, and
# its second line.
GENERIC_FAILURE = "a step returned an error where a value was expected"
BACKTRACE_HINT = "note: run with `VANTREL_BACKTRACE=1` environment variable to display a call-stack trace\n"


def banner(version):
    return (b"\nThis program will update your Vantrel device to version " + version.encode() +
            b". Please connect your device to this computer with a USB cable, and press the Power button while "
            b"holding the Update button. " + BEGIN_PROMPT.encode() + b"\n")


def success_report(version):
    return (b"\nFirmware succesfully updated to version " + version.encode() +
            b". You may now disconnect your device\nfrom your computer, and delete this program.\n")


def failure_report(support_address, driver_tool_address, tool_output_text):
    return (SUPPORT_OPENING + support_address.encode() + b", and include the following message: \n\n " +
            tool_output_text + b". \n\n Note: You may need to download and run `zadig`,available at " +
            driver_tool_address.encode() + b" to install the WinUSB driver.\n")


def launch_failure_report(support_address, error_text):
    if isinstance(error_text, str):
        error_text = error_text.encode()
    return (SUPPORT_OPENING + support_address.encode() +
            b", and include the following message: \n\n " + LAUNCH_FAILURE + error_text + b"\n")


def fatal_opening(message):
    """The start of the fatal stop's report for `message`."""
    return f"thread 'main' failed at '{message}".encode()


def fatal_report(message, position):
    """The fatal stop's report on standard error."""
    return fatal_opening(message) + f"', {position}\n{BACKTRACE_HINT}".encode()


def successful_run(version):
    """All that a whole run prints when the update worked."""
    return banner(version) + UPDATING + success_report(version) + CLOSING


def split_failure_report(stdout, version, support_address, driver_tool_address):
    """The tool output text inside the failure report of a whole run's
    standard output, or None when it does not have the frame of one."""
    opening, closing = failure_report(support_address, driver_tool_address, b"\0").split(b"\0")
    opening = banner(version) + UPDATING + opening
    closing += CLOSING
    if len(stdout) < len(opening) + len(closing) or not stdout.startswith(opening) or not stdout.endswith(closing):
        return None
    return stdout[len(opening): len(stdout) - len(closing)]
