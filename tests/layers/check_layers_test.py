#!/usr/bin/env python3
"""Runs scripts/check-layers.py on small made-up trees: one clean tree, and one broken
copy of it per row of CASES, each of which must fail naming the faulty line.

Usage: check_layers_test.py path/to/check-layers.py
"""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = None

# A tree that keeps to the layers, with the things the checker must let through:
# local includes, a multi-line link line, external targets, a comment naming a library
# above, a tool using its own folder and the sample device's one allowed header.
CLEAN = {
    "src/platform/clock.h": "#pragma once\n#include <ctime>\n",
    "src/base/buf.h": '#pragma once\n#include "platform/clock.h"\n',
    "src/base/CMakeLists.txt": "veld_add_library(veld_base SOURCES buf.cc DEPS veld_platform)\n",
    "src/wire/frame.h": '#pragma once\n#include "frame_parts.h"\n#include "base/buf.h"\n',
    "src/wire/frame_parts.h": "#pragma once\n",
    "src/wire/CMakeLists.txt": "# veld_session builds on this one.\n"
                               "veld_add_library(veld_wire DEPS veld_base ZLIB::ZLIB\n"
                               "                 SOURCES frame.cc)\n",
    "src/link/conn.h": '#pragma once\n#include "wire/frame.h"\n',
    "src/link/tolm_device.h": "#pragma once\n#include <cstdint>\n",
    "src/audit/log.h": '#pragma once\n#include "wire/frame.h"\n',
    "src/session/gateway.h": '#pragma once\n#include "link/conn.h"\n#include "audit/log.h"\n',
    "src/session/CMakeLists.txt": "veld_add_library(veld_session SOURCES gateway.cc\n"
                                  "                 DEPS veld_link veld_audit)\n"
                                  "target_link_libraries(veld_session\n"
                                  "                      PRIVATE Threads::Threads ${CMAKE_DL_LIBS})\n",
    "tools/veldclient/client.h": '#pragma once\n#include "veldclient/message.h"\n'
                                 '#include "wire/frame.h"\n',
    "tools/veldclient/message.h": "#pragma once\n",
    "tools/veldclient/CMakeLists.txt": "add_library(veldclient STATIC client.cc)\n"
                                       "target_link_libraries(veldclient PUBLIC veld_wire)\n",
    "tools/sample-device/dev.cc": '#include "link/tolm_device.h"\n',
    "tests/support/fake.h": "#pragma once\n",
    "tests/CMakeLists.txt": "add_library(veld_testsupport STATIC support/fake.cc)\n",
}

# (what breaks, files replaced or added, lines the report must contain)
CASES = [
    ("upward include", {"src/base/buf.h": '#pragma once\n#include "platform/clock.h"\n'
                                          '#include "session/gateway.h"\n'},
     ["src/base/buf.h:3: base may not include session/gateway.h (session is above base)"]),
    ("sibling include", {"src/link/conn.h": '#pragma once\n#include "audit/log.h"\n'},
     ["src/link/conn.h:2: link may not include audit/log.h (audit is beside link)"]),
    ("back-link written in the upper folder",
     {"src/session/CMakeLists.txt": CLEAN["src/session/CMakeLists.txt"]
      + "target_link_libraries(veld_wire\n  PUBLIC veld_session)\n"},
     ["src/session/CMakeLists.txt:6: veld_wire (wire) may not link veld_session "
      "(session is above wire)"]),
    ("upward DEPS", {"src/base/CMakeLists.txt": "veld_add_library(veld_base SOURCES buf.cc\n"
                                                "  DEPS veld_platform veld_wire)\n"},
     ["src/base/CMakeLists.txt:2: veld_base (base) may not link veld_wire (wire is above base)"]),
    ("unknown folder", {"src/relay/router.h": "#pragma once\n"},
     ["src/relay: unknown layer 'relay'"]),
    ("cycle", {"src/wire/frame.h": '#pragma once\n#include "session/gateway.h"\n'},
     ["src/wire/frame.h:2: wire may not include session/gateway.h (session is above wire)",
      "cycle: ", "wire -> session (src/wire/frame.h:2)"]),
    ("tool using a layer it may not", {"tools/veldclient/client.h": '#include "link/conn.h"\n'},
     ["tools/veldclient/client.h:1: tools/veldclient may not include link/conn.h "
      "(tools/veldclient may use only platform, qelt, base, wire)"]),
    ("sample device beyond its one header",
     {"tools/sample-device/dev.cc": '#include "link/tolm_device.h"\n#include "base/buf.h"\n'},
     ["tools/sample-device/dev.cc:2: tools/sample-device may not include base/buf.h"]),
    ("device header pulling in more",
     {"src/link/tolm_device.h": '#pragma once\n#include "wire/frame.h"\n'},
     ["src/link/tolm_device.h:2: link/tolm_device.h is all tools/sample-device may include"]),
    ("library using test support",
     {"src/base/buf.h": '#include "support/fake.h"\n',
      "src/base/CMakeLists.txt": "veld_add_library(veld_base SOURCES buf.cc DEPS veld_testsupport)\n"},
     ["src/base/buf.h:1: base may not include support/fake.h (tests is above",
      "veld_base (base) may not link veld_testsupport (tests is above"]),
    ("unplaced library", {"src/wire/CMakeLists.txt": "veld_add_library(veld_wire DEPS veld_zip)\n"},
     ["src/wire/CMakeLists.txt:1: unknown library veld_zip"]),
]


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        run = subprocess.run([sys.executable, SCRIPT, "--root", root],
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = check(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("layers: 11 files, 10 includes, 5 link lines checked, "
                      "no upward dependency", out)

    def test_each_fault_fails_naming_its_line(self):
        for name, changes, expected in CASES:
            with self.subTest(name):
                code, out = check({**CLEAN, **changes})
                self.assertEqual(code, 1, out)
                for line in expected:
                    self.assertIn(line, out)

    def test_rank_faults_come_before_cycles(self):
        code, out = check({**CLEAN, "src/wire/frame.h": '#include "session/gateway.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertLess(out.index("wire may not include"), out.index("cycle:"))


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
