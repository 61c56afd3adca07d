#!/usr/bin/env python3
"""Spoils copies of a sound package, one thing at a time, and expects the check to name the rule that is broken."""

import importlib.machinery
import importlib.util
import pathlib
import shutil
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PACKAGE = pathlib.Path()


def load(path):
    loader = importlib.machinery.SourceFileLoader(path.name, str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(path.name, loader))
    loader.exec_module(module)
    return module


check_package = load(ROOT / "scripts" / "check_package")

# Rule that must speak, what is replaced in navox.inf, and by what.
INF_FAULTS = (
    ("version", "= Ports", "= Modem"),
    ("version", "7.2.1.1", "7.2.1.2"),
    ("version", "PnpLockDown = 1", "PnpLockDown = 0"),
    ("version", "navox.cat", "other.cat"),
    ("version", "Provider    = %Maker%\r\n", ""),
    ("sections", "[Navox.Hardware]", "[Navox.Hardwear]"),
    ("sections", "[Navox.NT.HW]\r\nAddReg = Navox.Hardware", "[Navox.NT.HW]"),
    ("sections", "[Navox.NT.HW]", "[Navox.NT.CoInstallers]\r\nCopyFiles = Navox.Files\r\n\r\n[Navox.NT.HW]"),
    ("sections", "[Navox.Service]\r\n", "[Navox.Service2]\r\n"),
    ("models", ", NTamd64.10.0...16299", ", NTamd64"),
    ("models", "&MI_00", ""),
    ("driver-store", "DefaultDestDir = 13", "DefaultDestDir = 12"),
    ("driver-store", "%13%", "%12%"),
    ("files", "[Navox.Files]\r\nnavox.sys", "[Navox.Files]\r\nserenum.sys"),
    ("files", "navox.sys = 1", "navox2.sys = 1"),
    ("files", "1 = %Disk%", "2 = %Disk%"),
    ("service", "0x00000002, ", "0x00000000, "),
    ("service", "StartType     = 3", "StartType     = 0"),
    ("filters", "[Navox.Hardware]", '[Navox.Hardware]\r\nHKR,, UpperFilters, 0x00010000, "serenum"'),
    ("exclusive", "[Navox.Hardware]", "[Navox.Hardware]\r\nHKR,, Exclusive, 0x00010001, 1"),
    ("registry", "HKR,, PortSubClass", "HKLM, Software, PortSubClass"),
    ("registry", "SerialPortPropPageProvider", "ParallelPortPropPageProvider"),
    ("settings", "EnableFR, 0x00010003, 0", "EnableFR, 0x00010003, 1"),
    ("settings", "EnableSelectiveSuspend, 0x00010003", "EnableSelectiveSuspend, 0x00010001"),
    ("security", "(A;;GRGW;;;IU)", "(A;;GRGW;;;WD)"),
    ("security", "D:P", "D:"),
    ("catalog", "; The driver key.", "; A driver key."),
    ("format", "%Disk%", "%Disc%"),
    ("format", 'Maker   = "navox"', 'Maker   = "navox'),
)


def flip(offset):
    def change(path):
        data = bytearray(path.read_bytes())
        data[offset] ^= 1
        path.write_bytes(data)

    return change


def append(text):
    return lambda path: path.write_bytes(path.read_bytes() + text)


def copy_of(other):
    return lambda path: shutil.copy(path.parent / other, path)


# Rule that must speak, the file, what is done to it.
FILE_FAULTS = (
    ("signature", "navox.sys", flip(0x1000)),
    ("catalog", "navox.sys", flip(0x1000)),
    ("image-checksum", "navox.sys", flip(0x1000)),
    ("signature", "navoxctl.exe", flip(0x1000)),
    ("signature", "navox.cat", flip(0x180)),
    ("signature", "navox.cat", flip(-1)),
    ("symbols", "navox.sys.debug", flip(-1)),
    ("program", "navoxctl.exe", copy_of("navox.sys")),
    ("header", "gps_ioctl.h", append(b"#define MORE\n")),
    ("certificate", "navox-test.cer", append(b"-----BEGIN PRIVATE KEY-----\n")),
    ("certificate", "navox-test.cer", copy_of("README.txt")),
    ("catalog", "navox.cat", copy_of("navox.inf")),
    ("files", "notes.txt", lambda path: path.write_text("left behind")),
    ("files", "README.txt", pathlib.Path.unlink),
    ("files", "navox.cat", pathlib.Path.unlink),
)


class CheckPackage(unittest.TestCase):
    def rules_after(self, name, change):
        with tempfile.TemporaryDirectory() as folder:
            copy = pathlib.Path(shutil.copytree(PACKAGE, pathlib.Path(folder) / "package"))
            change(copy / name)
            return {rule for rule, _ in check_package.problems(copy)}

    def test_each_fault_in_the_setup_file_is_named(self):
        check_package.SIGNING_RULES, all_rules = (check_package.catalog_rules,), check_package.SIGNING_RULES
        self.addCleanup(setattr, check_package, "SIGNING_RULES", all_rules)
        for rule, old, new in INF_FAULTS:
            with self.subTest(rule=rule, old=old):

                def change(path, old=old, new=new):
                    text = path.read_bytes()
                    self.assertIn(old.encode(), text)
                    path.write_bytes(text.replace(old.encode(), new.encode(), 1))

                self.assertIn(rule, self.rules_after("navox.inf", change))

    def test_each_fault_in_a_file_is_named(self):
        for rule, name, change in FILE_FAULTS:
            with self.subTest(rule=rule, name=name):
                self.assertIn(rule, self.rules_after(name, change))


if __name__ == "__main__":
    PACKAGE = pathlib.Path(sys.argv.pop(1))
    if not PACKAGE.is_dir():
        print(f"{PACKAGE}: not there")
        sys.exit(77)
    unittest.main(verbosity=1)
