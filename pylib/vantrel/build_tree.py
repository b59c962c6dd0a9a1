"""A CMake build folder of this project, read from outside the build: its
build description (vantrel-build.json, which cmake/build_tree.cmake writes
when CMake configures the folder) and the values of its cache
(CMakeCache.txt). A preset's folder is the one CMakePresets.json gives it.

  python3 -m vantrel.build_tree FOLDER cache NAME     prints a cache value
  python3 -m vantrel.build_tree FOLDER target NAME    prints a target's file
  python3 -m vantrel.build_tree FOLDER get KEY        prints a value of the description
  python3 -m vantrel.build_tree --preset NAME         prints the preset's build folder

Each exits 1, with nothing printed, where there is no such value.
"""
import functools
import json
import pathlib
import sys

from vantrel import SOURCE_DIR

DESCRIPTION = "vantrel-build.json"
PRESETS = SOURCE_DIR / "CMakePresets.json"


def preset_folder(name, source_dir=SOURCE_DIR):
    """The build folder of the configure preset `name` (its binaryDir, or that
    of the preset it inherits it from) in the checkout `source_dir` (a copy of
    this one, say), or None where no preset has the name."""
    presets = {preset["name"]: preset for preset in json.loads(PRESETS.read_text())["configurePresets"]}
    preset = presets.get(name)
    while preset is not None and "binaryDir" not in preset:
        parents = preset.get("inherits", [])
        parents = [parents] if isinstance(parents, str) else parents
        preset = next((presets[parent] for parent in parents if "binaryDir" in presets.get(parent, {})), None)
    if preset is None:
        return None
    return pathlib.Path(preset["binaryDir"].replace("${sourceDir}", str(source_dir))
                        .replace("${presetName}", name))


class BuildTree:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)

    @classmethod
    def of_preset(cls, name):
        folder = preset_folder(name)
        if folder is None:
            raise KeyError(f"no configure preset {name} in {PRESETS}")
        return cls(folder)

    def configured(self):
        return (self.folder / "CMakeCache.txt").is_file() and (self.folder / DESCRIPTION).is_file()

    @functools.cached_property
    def description(self):
        """The build description as a dict; empty where the folder has none
        (not configured, or not generated yet)."""
        path = self.folder / DESCRIPTION
        return json.loads(path.read_text()) if path.is_file() else {}

    def get(self, key):
        """A value of the description, or None."""
        return self.description.get(key)

    def path(self, key):
        """A path of the description (e.g. "deps_dir", "wine_prefix"), or None."""
        value = self.get(key)
        return pathlib.Path(value) if value else None

    @property
    def windows(self):
        """Whether the folder's programs are Windows programs (run under Wine)."""
        return bool(self.get("runs_windows_programs"))

    @property
    def wine_prefix(self):
        return self.path("wine_prefix")

    @property
    def deps_dir(self):
        """The folder of the tool and library that scripts/deps builds (VANTREL_DEPS_DIR)."""
        return self.path("deps_dir")

    def payload_inputs(self):
        """{file name the updater writes: the input file it carries} of the
        firmware image, the tool and the library."""
        from vantrel import texts
        return {texts.FIRMWARE_NAME: self.path("firmware_file"),
                texts.tool_name(self.windows): self.path("flash_tool_file"),
                texts.library_name(self.windows): self.path("usb_library_file")}

    def cache(self, name):
        """The value of the cache entry `name` ("NAME:TYPE=value"), or None."""
        if not (self.folder / "CMakeCache.txt").is_file():
            return None
        for line in (self.folder / "CMakeCache.txt").read_text().splitlines():
            key, _, value = line.partition("=")
            if key.partition(":")[0] == name:
                return value
        return None

    def targets(self):
        """{target name: path of its file} of the programs and libraries."""
        return {name: pathlib.Path(path) for name, path in self.get("targets").items()} if self.get("targets") else {}

    def target(self, name):
        """The file of the target `name`, or None where the tree has none."""
        return self.targets().get(name)


def main(argv):
    if len(argv) == 3 and argv[1] == "--preset":
        value = preset_folder(argv[2])
    elif len(argv) == 4 and argv[2] in ("cache", "target", "get"):
        tree = BuildTree(argv[1])
        value = {"cache": tree.cache, "target": tree.target, "get": tree.get}[argv[2]](argv[3])
        if isinstance(value, bool):
            value = "1" if value else None
    else:
        print("usage: python3 -m vantrel.build_tree FOLDER cache|target|get NAME | --preset NAME", file=sys.stderr)
        return 64
    if value is None or value == "":
        return 1
    print(value)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
