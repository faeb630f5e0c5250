#!/usr/bin/env python3
"""The layering check run on small trees: every include or link that points up is reported at its place,
and nothing that points down is."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

# (file, the #include it holds on its line 2, what the report says of it; None: nothing, it points down)
UP = " may include only "
NOWHERE = " names no folder of src/ "
INCLUDES = [
    ("main.cpp", "server/ws.h", None),
    ("server/ws.cpp", "logic/report.h", None),
    ("logic/report.h", "report.pb.h", None),
    ("dao/master.cpp", "util/db.h", None),
    ("model/node.cpp", "common/json/reader.h", None),
    ("common/db/redis.cpp", "common/config/server.h", None),
    ("common/db/resp.cpp", "resp.h", None),  # beside it
    ("common/db/redis_conn.cpp", "./resp.h", None),
    ("dao/up.cpp", "logic/master.h", UP),
    ("logic/up.cpp", "server/ws.h", UP),
    ("util/up.cpp", "../server/ws.h", UP),  # relative, resolved as the compiler would
    ("model/up.cpp", "util/log.h", UP),
    ("model/pb.cpp", "report.pb.h", UP),
    ("common/ws/sideways.cpp", "common/db/redis.h", UP),  # ws links base only
    ("common/base/up.h", "common/log/log.h", UP),
    ("common/log/election.cpp", "model/node.h", UP),
    ("common/json/pb.cpp", "report.pb.h", UP),
    ("util/outside.cpp", "yaml.h", NOWHERE),
    ("common/base/escape.h", "../../../outside.h", NOWHERE),
]

GOOD_CMAKE = """\
kiv_library(kiv_common_base common/base Boost::headers)
kiv_library(kiv_common_json common/json kiv_common_base)
kiv_library(kiv_common_ws common/ws kiv_common_base)
add_subdirectory(pb)
kiv_library(kiv_model model kiv_common_json)
kiv_library(kiv_util util kiv_model)
kiv_library(kiv_logic logic kiv_util kiv_pb)
add_executable(kiv-master main.cpp)
target_link_libraries(kiv-master PRIVATE kiv_logic)
"""

# (a line added to GOOD_CMAKE, the link it makes that points up or sideways)
LINKS = [
    ("kiv_library(kiv_dao dao kiv_util\n  kiv_logic)", "kiv_dao links kiv_logic"),
    ("target_link_libraries(kiv_model PUBLIC kiv_pb)", "kiv_model links kiv_pb"),
    ("target_link_libraries(kiv_common_ws PRIVATE kiv_common_json)", "kiv_common_ws links kiv_common_json"),
]


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_tree(root, includes, cmake):
    for rel, include, _ in includes:
        write(root, rel, '// a source\n#include "%s"\n' % include)
    write(root, "common/db/resp.h", "#pragma once\n")
    write(root, "CMakeLists.txt", cmake)
    write(root, "pb/CMakeLists.txt", "add_library(kiv_pb STATIC report.proto)\n")


def run(root):
    p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class CheckIncludesTest(unittest.TestCase):
    def test_every_include_that_points_up_is_reported_at_its_line_and_no_other(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, INCLUDES, GOOD_CMAKE)
            rc, out = run(root)
        self.assertEqual(rc, 1, out)
        for rel, include, says in INCLUDES:
            with self.subTest(file=rel, include=include):
                at = os.path.join(root, rel) + ":"
                reported = [line for line in out.splitlines() if line.startswith(at)]
                if says is None:
                    self.assertEqual(reported, [], out)
                    continue
                self.assertEqual(len(reported), 1, out)
                self.assertTrue(reported[0].startswith(at + '2: #include "%s"' % include), reported[0])
                self.assertIn(says, reported[0])

    def test_a_file_in_a_folder_of_no_layer_is_reported(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, [("metrics/counter.cpp", "common/base/error.h", None)], GOOD_CMAKE)
            rc, out = run(root)
        self.assertEqual(rc, 1, out)
        self.assertIn(os.path.join(root, "metrics/counter.cpp") + ": folder is in no layer", out)

    def test_a_tree_that_points_down_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, [case for case in INCLUDES if case[2] is None], GOOD_CMAKE)
            rc, out = run(root)
        self.assertEqual(rc, 0, out)

    def test_every_link_that_points_up_is_reported_at_its_line(self):
        for line, link in LINKS:
            with self.subTest(link=link), tempfile.TemporaryDirectory() as root:
                make_tree(root, [case for case in INCLUDES if case[2] is None], GOOD_CMAKE + line + "\n")
                rc, out = run(root)
                self.assertEqual(rc, 1, out)
                where = "%s:%d: %s," % (os.path.join(root, "CMakeLists.txt"), GOOD_CMAKE.count("\n") + 1, link)
                self.assertIn(where, out)


if __name__ == "__main__":
    unittest.main()
