"""The release files of the suite's own build: the release manifest beside the
updater, and the version resource and application manifest inside the
Windows updater."""
import pathlib
import unittest

import harness as h
import release_checks as rc
from vantrel import texts

# The CTest labels of every case here (harness.labels).
LABELS = ("release",)

INPUTS = {
    "firmware image": h.PAYLOAD_INPUTS[texts.FIRMWARE_NAME],
    "flash tool": h.PAYLOAD_INPUTS[h.TOOL_NAME],
    "usb library": h.PAYLOAD_INPUTS[h.LIBRARY_NAME],
}


def deps_versions():
    """{"dfu-util": "0.11", "libusb": "1.0.26"} as scripts/deps wrote them."""
    path = h.DEPS_DIR / "versions.txt"
    if not path.is_file():
        return {}
    return dict(line.split(" ", 1) for line in path.read_text().splitlines() if " " in line)


class ReleaseManifest(h.UpdaterTestCase):
    def test_manifest_lists_the_updater_and_its_inputs(self):
        manifest = rc.check_release_manifest(self, h.UPDATER, h.FIRMWARE_VERSION, h.SUPPORT_ADDRESS, INPUTS)
        self.assertIn(manifest["updater"].get("signature"), ("none", "Authenticode"))
        if manifest["updater"].get("signature") == "none":
            self.assertNotIn("unsigned sha256", manifest["updater"])

    def test_versions_are_those_the_tool_and_library_report(self):
        versions = deps_versions()
        deps_dir = (h.DEPS_DIR / h.TARGET).resolve()
        if not versions or pathlib.Path(INPUTS["flash tool"]).resolve().parent != deps_dir:
            self.skipTest("the updater does not carry the tool and library of scripts/deps")
        manifest = rc.parse_release_manifest(rc.release_manifest_path(h.UPDATER).read_text(encoding="utf-8"))
        self.assertEqual(manifest["flash tool"].get("version"), f"dfu-util {versions['dfu-util']}")
        # libusb names itself with a fourth number (its nano version).
        self.assertRegex(manifest["usb library"].get("version", ""),
                         rf"^libusb {versions['libusb'].replace('.', '[.]')}[.]\d+$")


class WindowsResources(h.UpdaterTestCase):
    def setUp(self):
        super().setUp()
        if not h.WINDOWS:
            self.skipTest("resources are a part of the Windows updater")

    def test_version_resource_names_the_product_version_and_support(self):
        rc.check_version_resource(self, h.UPDATER, h.FIRMWARE_VERSION, h.SUPPORT_ADDRESS)

    def test_application_manifest_runs_as_invoker_and_leaves_the_console_alone(self):
        rc.check_application_manifest(self, h.UPDATER)


if __name__ == "__main__":
    unittest.main()
