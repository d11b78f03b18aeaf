#!/usr/bin/env python3
"""The include-layer checker, run on a copy of the source tree with one planted include each."""
import importlib.machinery
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_checker(path):
    loader = importlib.machinery.SourceFileLoader("check_layers", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layers", loader))
    loader.exec_module(module)
    return module


# (file under src, its text, whether the checker must fail)
CASES = [
    ("util/bypass.cpp", '#include "app/setup.hpp"\n', True),
    ("util/bypass.cpp", "#include <app/setup.hpp>\n", True),
    ("util/bypass.cpp", '#include "../app/setup.hpp"\n', True),
    ("util/bypass.cpp", '#include "./../shell/../app/setup.hpp"\n', True),
    ("util/bypass.cpp", "  #  include <app/setup.hpp>  // spaced\n", True),
    ("util/bypass.cpp", "#include \\\n  <app/setup.hpp>\n", True),
    ("util/bypass.cpp", '/* a note */ #include "app/setup.hpp"\n', True),
    ("util/bypass.cpp", '#if 0\n#include "app/setup.hpp"\n#endif\n', True),
    ("util/bypass.cpp", "#define SETUP <app/setup.hpp>\n#include SETUP\n", True),
    ("util/bypass.cpp", 'int n = 1\'000;\n#include "app/setup.hpp"\n', True),
    ("util/bypass.cpp", '// #include "app/setup.hpp"\n', False),
    ("util/bypass.cpp", '/*\n#include <app/setup.hpp>\n*/\n', False),
    ("util/bypass.cpp", 'const char* s = R"x(\n#include "app/setup.hpp"\n)x";\n', False),
    ("util/bypass.cpp", 'const char* s = "/*";\n#include "app/setup.hpp"\n', True),
    ("util/bypass.cpp", '#include "text.hpp"\n#include <string>\n#include <nlohmann/json.hpp>\n', False),
    ("app/below.cpp", '#include "../util/text.hpp"\n#include <logging/logging.hpp>\n', False),
    ("newfolder/x.cpp", "int x;\n", True),
]


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tree = pathlib.Path(tempfile.mkdtemp(prefix="check-layers-"))
        shutil.copytree(ROOT / "src", self.tree / "src", ignore=shutil.ignore_patterns("*.o"))
        (self.tree / "scripts").mkdir()
        shutil.copy(ROOT / "scripts" / "check-layers", self.tree / "scripts")

    def tearDown(self):
        shutil.rmtree(self.tree)

    def plant(self, name, text):
        path = self.tree / "src" / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
        return path

    def run_checker(self):
        return subprocess.run([sys.executable, self.tree / "scripts" / "check-layers"], capture_output=True,
                              text=True, timeout=60)

    def test_the_exit_code_tells_a_clean_tree_from_a_bypass(self):
        clean = self.run_checker()
        self.assertEqual(clean.returncode, 0, clean.stdout)
        self.plant("util/bypass.cpp", "#include <app/setup.hpp>\n")
        bypassed = self.run_checker()
        self.assertEqual(bypassed.returncode, 1, bypassed.stdout)
        self.assertIn("util/bypass.cpp:1: util (layer 0) includes app (layer 8)", bypassed.stdout)

    def test_each_planted_include(self):
        checker = load_checker(self.tree / "scripts" / "check-layers")
        for name, text, fails in CASES:
            with self.subTest(name=name, text=text):
                path = self.plant(name, text)
                faults = checker.check(self.tree / "src")
                path.unlink()
                self.assertEqual(bool(faults), fails, faults)
                for fault in faults:
                    self.assertTrue(fault.startswith(name), fault)


if __name__ == "__main__":
    unittest.main()
