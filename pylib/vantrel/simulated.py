"""The simulated STM32 part of tests/sim_device (libusb_sim.cpp and
stm32_bootloader.cpp), as the tests and the qualification see it from
outside: its flash layouts, its flash contents at plug-in, and the two
records one plug-in leaves (the flash dump and the erase log).
"""
import functools
import pathlib
import typing

FLASH_BASE = 0x08000000
TRANSFER_SIZE = 2048
KIB = 1024
# Settings of the simulated device are the environment variables with this
# prefix (VANTREL_SIM_LAYOUT and the rest, see libusb_sim.cpp).
SETTINGS_PREFIX = "VANTREL_SIM_"
# The erase log's line for a mass erase; a sector erase gives the sector's start.
MASS_ERASE = "mass-erase"


class Layout(typing.NamedTuple):
    """The internal flash of one part: its sector sizes from FLASH_BASE and the
    interface string of alternate setting 0 that its bootloader gives."""
    name: str
    sectors: tuple
    interface_string: str

    @property
    def size(self):
        return sum(self.sectors)

    @property
    def offsets(self):
        """Where each sector starts, from FLASH_BASE."""
        return tuple(sum(self.sectors[:i]) for i in range(len(self.sectors)))

    def touched(self, size, offset=0):
        """The sectors that `size` bytes written from FLASH_BASE + `offset` reach."""
        return [i for i, (start, length) in enumerate(zip(self.offsets, self.sectors))
                if start < offset + size and offset < start + length]


def _layout(name, runs):
    sectors = tuple(size * KIB for count, size in runs for _ in range(count))
    text = ",".join(f"{count:02d}*{size:03d}Kg" for count, size in runs)
    return Layout(name, sectors, f"@Internal Flash  /0x{FLASH_BASE:08X}/{text}")


_BANK = [(4, 16), (1, 64), (7, 128)]
# The parts that VANTREL_SIM_LAYOUT names.
LAYOUTS = {layout.name: layout for layout in (
    _layout("f401xc", [(4, 16), (1, 64), (1, 128)]),
    _layout("f401xe", [(4, 16), (1, 64), (3, 128)]),
    _layout("f411xe", [(4, 16), (1, 64), (3, 128)]),
    _layout("f405", _BANK),
    _layout("f42x", _BANK + _BANK),
)}
# The part the device is without VANTREL_SIM_LAYOUT.
DEFAULT = LAYOUTS["f405"]
# Parts whose flash is that of another layout's (not known to the simulator).
TWINS = {"f407": "f405", "f43x": "f42x"}


def layout(name):
    """The layout that a part's name (a layout's, or a twin's) stands for."""
    return LAYOUTS[TWINS.get(name, name)]


@functools.cache
def _pattern():
    size = max(part.size for part in LAYOUTS.values())
    return bytes((i * 7 + (i >> 11)) % 251 for i in range(size))


def initial_flash(size=DEFAULT.size):
    """The first `size` bytes of the flash as the device comes up: byte i is
    (i * 7 + (i >> 11)) % 251, never 0xFF."""
    return _pattern()[:size]


def flash(part=DEFAULT, erased=(), writes=(), mass_erase=False):
    """The flash of `part` after a mass erase (or none), the erase of the
    sectors `erased` (their numbers) and the `writes` ((address, bytes) each),
    in that order."""
    contents = bytearray(b"\xff" * part.size if mass_erase else initial_flash(part.size))
    for i in erased:
        start = part.offsets[i]
        contents[start:start + part.sectors[i]] = b"\xff" * part.sectors[i]
    for address, data in writes:
        offset = address - FLASH_BASE
        contents[offset:offset + len(data)] = data
    return bytes(contents)


def erase_lines(part, sectors):
    """The erase log after the erase of the sectors `sectors`, in that order."""
    return [f"0x{FLASH_BASE + part.offsets[i]:08X}" for i in sectors]


def without_settings(env):
    """`env` less every setting of the simulated device."""
    return {name: value for name, value in env.items() if not name.startswith(SETTINGS_PREFIX)}


class Records:
    """The records one plug-in of the device leaves in `folder`: its flash
    when the tool let go of it (the dump) and the sectors it erased (the
    erase log). `path_form` gives a path as the device's process names it
    (under Wine: vantrel.wine.windows_path)."""

    def __init__(self, folder, path_form=str):
        self.dump = pathlib.Path(folder) / "flash.bin"
        self.erase_log = pathlib.Path(folder) / "erase.log"
        self.environment = {"VANTREL_SIM_FLASH_DUMP": path_form(self.dump),
                            "VANTREL_SIM_ERASE_LOG": path_form(self.erase_log)}

    def flash(self):
        """The dump, or None when the device was never plugged in."""
        return self.dump.read_bytes() if self.dump.is_file() else None

    def erased(self):
        """The lines of the erase log, or None when there is none."""
        return self.erase_log.read_text().split() if self.erase_log.is_file() else None
