#!/usr/bin/env python3
"""scripts/lint against small trees that use the real ARCHITECTURE.md, so a table edit the
checker misreads shows up here."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
LINT = os.path.join(ROOT, "scripts", "lint")

# (name, {path: text}, expected finding or None for a clean tree)
CASES = [
    ("service may include engine",
     {"internal/engine/tools.h": "#pragma once\n",
      "internal/service/build.cpp": '#include "internal/engine/tools.h"\n'}, None),
    ("header-only include from a higher layer",
     {"internal/service/plan.h": "#pragma once\n",
      "internal/engine/guard.cpp": '#include "internal/service/plan.h"\n'},
     "internal/engine/guard.cpp:1: internal/engine may not include internal/service/plan.h"),
    ("an angled include of ours counts too",
     {"internal/app/app.h": "#pragma once\n",
      "internal/output/writer.cpp": "#include <string>\n#include <internal/app/app.h>\n"},
     "internal/output/writer.cpp:2: internal/output may not include internal/app/app.h"),
    ("util includes nothing of ours",
     {"internal/model/target.h": "#pragma once\n",
      "internal/util/x.h": '#pragma once\n#include <string>\n#include "internal/model/target.h"\n'},
     "internal/util/x.h:3: internal/util may not include internal/model/target.h"),
    ("a subfolder with its own row keeps to it",
     {"internal/model/target.h": "#pragma once\n",
      "shared/llm/client.cpp": '#include "internal/model/target.h"\n',
      "shared/encryption/enc.cpp": '#include "internal/model/target.h"\n'},
     "shared/encryption/enc.cpp:1: shared may not include internal/model/target.h"),
    ("a row named in short form",
     {"internal/storage/s3.h": "#pragma once\n",
      "internal/app/app.cpp": '#include "internal/storage/s3.h"\n'}, None),
    ("folder subfolders count as the folder",
     {"internal/engine/tools.h": "#pragma once\n",
      "internal/engine/pgengine/pg.cpp": '#include "internal/engine/tools.h"\n'}, None),
    ("relative include of a sibling",
     {"internal/output/table.h": "#pragma once\n",
      "internal/output/table.cpp": '#include "table.h"\n'}, None),
    ("tests and headers with GoogleTest may use the test helpers",
     {"tests/testenv/testenv.h": "#pragma once\n",
      "internal/util/zip_test.cpp": '#include "tests/testenv/testenv.h"\n',
      "internal/engine/shims.h": '#include <gtest/gtest.h>\n#include "tests/testenv/testenv.h"\n'},
     None),
    ("production code may not use the test helpers",
     {"tests/testenv/testenv.h": "#pragma once\n",
      "internal/util/zip.cpp": '#include "tests/testenv/testenv.h"\n'},
     "internal/util/zip.cpp:1: internal/util may not include tests/testenv/testenv.h"),
    ("a folder without a row",
     {"internal/newthing/a.cpp": "int a;\n"},
     "internal/newthing/a.cpp:1: its folder has no row"),
    ("trailing space",
     {"README.md": "fine\nnot fine \n"}, "README.md:2: trailing whitespace"),
    ("trailing tab in code",
     {"cmd/root.cpp": "int x;\t\n"}, "cmd/root.cpp:1: trailing whitespace"),
    ("carriage return",
     {"scripts/x": "echo\r\n"}, "scripts/x:1: trailing whitespace"),
    ("no final newline",
     {"cmd/root.cpp": "int x;\nint y;"}, "cmd/root.cpp:2: no newline at the end of the file"),
    ("an empty file is fine", {"cmd/empty.h": ""}, None),
    ("the one HTTP client includes curl",
     {"internal/util/http.cpp": "#include <curl/curl.h>\n"}, None),
    ("no other file includes curl",
     {"internal/docker/engine.cpp": "#include <string>\n#include <curl/curl.h>\n"},
     "internal/docker/engine.cpp:2: only internal/util/http.cpp may include curl"),
    ("nor does test code",
     {"tests/web/client.cpp": '#include "curl/easy.h"\n'},
     "tests/web/client.cpp:1: only internal/util/http.cpp may include curl"),
]


def load_lint():
    loader = importlib.machinery.SourceFileLoader("lint", LINT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("lint", loader))
    loader.exec_module(module)
    return module


def make_tree(files):
    root = tempfile.mkdtemp(prefix="pevrax-lint-")
    shutil.copy(os.path.join(ROOT, "ARCHITECTURE.md"), root)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    return root


class LintTest(unittest.TestCase):
    def test_cases(self):
        lint = load_lint()
        for name, files, expected in CASES:
            with self.subTest(name):
                root = make_tree(files)
                try:
                    problems = lint.lint(root, ["ARCHITECTURE.md", *files])
                finally:
                    shutil.rmtree(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(expected), problems)

    def test_command_checks_only_what_git_tracks(self):
        root = make_tree({"cmd/root.cpp": "int x; \n"})
        try:
            with open(os.path.join(root, "untracked.txt"), "w") as f:
                f.write("x ")
            subprocess.run(["git", "init", "-q", "--template=", root], check=True)
            subprocess.run(["git", "-C", root, "add", "ARCHITECTURE.md", "cmd/root.cpp"], check=True)
            r = subprocess.run([sys.executable, LINT, "--root", root], capture_output=True,
                               text=True)
        finally:
            shutil.rmtree(root)
        self.assertEqual((r.returncode, r.stdout), (1, "cmd/root.cpp:1: trailing whitespace\n"))
        self.assertEqual(r.stderr, "lint: 1 problem(s)\n")


if __name__ == "__main__":
    unittest.main()
