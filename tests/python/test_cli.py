"""The kavo package: command line, re-exports and the type stubs of _kavo_core."""

import ast
import io
import json
import pathlib
import shutil
import subprocess
import sys

import pytest
from PIL import Image

import _kavo_core
import kavo
from kavo.cli import build_parser, main


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def json_lines(out):
    return [json.loads(line) for line in out.splitlines()]


@pytest.fixture
def blank_image(tmp_path):
    path = tmp_path / "blank.png"
    Image.new("RGB", (120, 80), "white").save(path)
    return path


@pytest.fixture
def pages(tmp_path, two_block_image):
    """A folder with two readable pages, a text file, a sub-folder and an old annotated output."""
    folder = tmp_path / "pages"
    folder.mkdir()
    shutil.copyfile(two_block_image, folder / "b.PNG")
    shutil.copyfile(two_block_image, folder / "a.png")
    shutil.copyfile(two_block_image, folder / "a_annotated.png")
    (folder / "notes.txt").write_text("not an image")
    (folder / "sub.png").mkdir()
    return folder


class TestArguments:
    @pytest.mark.parametrize("argv, message", [
        ([], "no image given"),
        (["--annotate", "{image}"], "--annotate took"),
        (["--lang", "fr", "{image}"], "invalid choice: 'fr'"),
        (["--colour", "{image}"], "unrecognized arguments: --colour"),
        (["--weights", "{tmp}/nowhere", "{image}"], "weights folder"),
        (["--annotate", "{tmp}/out", "{tmp}/x/page.png", "{tmp}/y/page.png"], "same annotated file"),
        (["--annotate", "{image}", "{image}", "{image}"], "need a directory"),
    ], ids=["no-image", "annotate-ate-the-image", "language", "unknown-option", "missing-weights", "clash",
            "annotate-file-for-several"])
    def test_argument_errors_exit_2(self, capsys, pipeline_weights, two_block_image, tmp_path, argv, message):
        argv = [a.format(image=two_block_image, tmp=tmp_path) for a in argv]
        if "--weights" not in argv:
            argv = ["--weights", str(pipeline_weights)] + argv
        code, out, err = run(argv, capsys)
        assert code == 2
        assert message in err
        assert out == ""

    def test_help_explains_every_option(self, capsys):
        code, out, _ = run(["--help"], capsys)
        assert code == 0
        parser = build_parser()
        options = [a for a in parser._actions if a.option_strings]
        assert {o for a in options for o in a.option_strings} >= {"--weights", "--lang", "--json", "--annotate"}
        for action in options:
            assert action.help, action.option_strings
            assert all(o in out for o in action.option_strings)
        for topic in ("IMAGE", "KAVO_WEIGHTS", "./weights", "_annotated.png", "exit status", "==> FILE <=="):
            assert topic in out

    @pytest.mark.parametrize("where", ["env", "cwd"])
    def test_default_weights(self, capsys, monkeypatch, tmp_path, pipeline_weights, two_block_image, where):
        if where == "env":
            monkeypatch.setenv("KAVO_WEIGHTS", str(pipeline_weights))
        else:
            monkeypatch.delenv("KAVO_WEIGHTS", raising=False)
            work = tmp_path / "work"
            shutil.copytree(pipeline_weights, work / "weights")
            monkeypatch.chdir(work)
        assert run([two_block_image], capsys)[:2] == (0, "Hi\nHi\n")


class TestOutput:
    def test_plain_one_line_per_region(self, capsys, pipeline_weights, two_block_image):
        assert run(["--weights", pipeline_weights, two_block_image], capsys) == (0, "Hi\nHi\n", "")

    def test_json_records_in_reading_order(self, capsys, pipeline_weights, two_block_image):
        code, out, err = run(["--weights", pipeline_weights, "--json", two_block_image], capsys)
        assert (code, err) == (0, "")
        [page] = json_lines(out)
        assert list(page) == ["file", "records"]
        assert page["file"] == str(two_block_image)
        top, bottom = page["records"]
        for record in (top, bottom):
            assert list(record) == ["text", "confidence", "box"]
            assert record["text"] == "Hi"
            assert 0.99 < record["confidence"] <= 1.0
            assert len(record["box"]) == 4 and all(len(p) == 2 for p in record["box"])
        assert top["box"][0][1] < 40 < bottom["box"][0][1]

    def test_several_images_keep_their_order(self, capsys, pipeline_weights, two_block_image, blank_image):
        argv = ["--weights", pipeline_weights, two_block_image, blank_image, two_block_image]
        code, out, _ = run(argv, capsys)
        assert code == 0
        assert out == (f"==> {two_block_image} <==\nHi\nHi\n==> {blank_image} <==\n"
                       f"==> {two_block_image} <==\nHi\nHi\n")
        code, out, _ = run(argv + ["--json"], capsys)
        assert [(p["file"], len(p["records"])) for p in json_lines(out)] == [
            (str(two_block_image), 2), (str(blank_image), 0), (str(two_block_image), 2)]

    def test_directory_means_its_image_files_sorted(self, capsys, pipeline_weights, pages):
        code, out, err = run(["--weights", pipeline_weights, "--json", pages], capsys)
        assert (code, err) == (0, "")
        assert [p["file"] for p in json_lines(out)] == [str(pages / "a.png"), str(pages / "b.PNG")]

    def test_directory_without_images_is_a_failure(self, capsys, pipeline_weights, two_block_image, tmp_path):
        empty = tmp_path / "empty"
        empty.mkdir()
        code, out, err = run(["--weights", pipeline_weights, empty, two_block_image], capsys)
        assert code == 1
        assert f"{empty}: no image files" in err
        assert out.endswith("Hi\nHi\n")

    @pytest.mark.parametrize("tty", [False, True])
    def test_progress_only_on_a_terminal(self, capsys, monkeypatch, pipeline_weights, two_block_image, tty):
        class Terminal(io.StringIO):
            def isatty(self):
                return True

        stream = Terminal() if tty else io.StringIO()
        monkeypatch.setattr(sys, "stderr", stream)
        code, out, _ = run(["--weights", pipeline_weights, two_block_image, two_block_image], capsys)
        assert code == 0 and out.count("Hi\n") == 4
        assert (f"[2/2] {two_block_image}" in stream.getvalue()) == tty


class TestFailures:
    def test_bad_files_are_reported_and_the_rest_read(self, capsys, pipeline_weights, two_block_image, tmp_path):
        missing = tmp_path / "missing.png"
        text = tmp_path / "notes.png"
        text.write_text("not an image")
        code, out, err = run(["--weights", pipeline_weights, "--json", two_block_image, missing, text,
                              two_block_image], capsys)
        assert code == 1
        assert [p["file"] for p in json_lines(out)] == [str(two_block_image)] * 2
        assert err.splitlines() == [f"kavo: {missing}: Cannot read image: {missing}",
                                    f"kavo: {text}: Cannot read image: {text}"]

    def test_missing_model_is_reported_per_image(self, capsys, tmp_path, pipeline_weights, two_block_image):
        (pipeline_weights / "recognition.onnx").unlink()
        code, out, err = run(["--weights", pipeline_weights, two_block_image, two_block_image], capsys)
        assert (code, out) == (1, "")
        lines = err.splitlines()
        assert len(lines) == 2 and all(f"kavo: {two_block_image}: " in l and "recognition.onnx" in l for l in lines)

    def test_vietnamese_without_its_models(self, capsys, pipeline_weights, two_block_image):
        code, _, err = run(["--weights", pipeline_weights, "--lang", "vi", two_block_image], capsys)
        assert code == 1
        assert "model_encoder.onnx" in err


class TestAnnotate:
    @pytest.mark.parametrize("option, images, expected", [
        (["--annotate"], ["in/blocks.png"], ["in/blocks_annotated.png"]),
        (["--annotate", "out/page.jpg"], ["in/blocks.png"], ["out/page.jpg"]),
        (["--annotate", "out/"], ["in/blocks.png"], ["out/blocks_annotated.png"]),
        (["--annotate", "out"], ["in/blocks.png", "in/other.png"],
         ["out/blocks_annotated.png", "out/other_annotated.png"]),
        (["--annotate", "out"], ["in"], ["out/blocks_annotated.png", "out/other_annotated.png"]),
    ], ids=["beside-input", "file", "trailing-slash", "several-images", "directory-argument"])
    def test_where_annotated_images_go(self, capsys, tmp_path, pipeline_weights, two_block_image,
                                       option, images, expected):
        (tmp_path / "in").mkdir()
        for name in ("blocks.png", "other.png"):
            shutil.copyfile(two_block_image, tmp_path / "in" / name)
        argv = ["--weights", pipeline_weights] + [tmp_path / i for i in images]
        argv += [option[0]] + [f"{tmp_path}/{o}" for o in option[1:]]  # keeps a trailing "/"
        code, out, err = run(argv, capsys)
        assert (code, err) == (0, "")
        written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                         if p.is_file() and p.parent.name != "weights" and p.name not in ("blocks.png", "other.png"))
        assert written == sorted(expected)
        for name in expected:
            with Image.open(tmp_path / name) as picture:
                assert picture.size == (400, 200)

    def test_image_without_text_gets_no_copy(self, capsys, pipeline_weights, blank_image, tmp_path):
        code, out, err = run(["--weights", pipeline_weights, "--annotate", tmp_path / "a.png", blank_image], capsys)
        assert (code, out) == (0, "")
        assert "no text found" in err
        assert not (tmp_path / "a.png").exists()


def test_python_dash_m(pipeline_weights, two_block_image, tmp_path):
    missing = tmp_path / "missing.png"
    result = subprocess.run([sys.executable, "-m", "kavo", "--weights", str(pipeline_weights), "--json",
                             str(two_block_image), str(missing)], capture_output=True, text=True, check=False)
    assert result.returncode == 1
    assert [p["file"] for p in json_lines(result.stdout)] == [str(two_block_image)]
    assert result.stderr == f"kavo: {missing}: Cannot read image: {missing}\n"


class TestPackage:
    def test_reexports_the_module(self):
        assert kavo.OcrEngine is _kavo_core.OcrEngine
        assert kavo.extract_text_cpp is _kavo_core.extract_text_cpp
        assert (pathlib.Path(kavo.__file__).parent / "py.typed").is_file()

    @staticmethod
    def runtime_signature(callable_):
        # The binding's first docstring line is the real signature, e.g.
        # "extract(self: _kavo_core.OcrEngine, filepath: str, lang: str = 'vi', ...) -> object".
        line = callable_.__doc__.splitlines()[0]
        return ast.parse(f"def {line}: ...").body[0].args

    @staticmethod
    def stub_overloads(name):
        stub = pathlib.Path(_kavo_core.__file__).parent / "_kavo_core-stubs" / "__init__.pyi"
        tree = ast.parse(stub.read_text())
        owner, _, member = name.rpartition(".")
        body = tree.body
        if owner:
            body = next(n for n in body if isinstance(n, ast.ClassDef) and n.name == owner).body
        return [n.args for n in body if isinstance(n, ast.FunctionDef) and n.name == member]

    @staticmethod
    def parameters(args):
        """(name, annotation, default or None) per parameter, keyword-only ones last."""
        plain = args.args + args.kwonlyargs
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults) + list(args.kw_defaults)
        return [(a.arg, ast.unparse(a.annotation) if a.annotation else None,
                 None if d is None else ast.literal_eval(d)) for a, d in zip(plain, defaults)]

    @pytest.mark.parametrize("name, runtime", [
        ("OcrEngine.__init__", _kavo_core.OcrEngine.__init__),
        ("OcrEngine.extract", _kavo_core.OcrEngine.extract),
        ("extract_text_cpp", _kavo_core.extract_text_cpp),
    ])
    def test_stubs_match_the_module(self, name, runtime):
        real = self.parameters(self.runtime_signature(runtime))[1 if "." in name else 0:]
        overloads = self.stub_overloads(name)
        assert overloads, f"{name} missing from the stubs"
        for args in overloads:
            stub = self.parameters(args)[1 if "." in name else 0:]
            assert [p[0] for p in stub] == [p[0] for p in real]
            for (_, _, stub_default), (_, _, real_default) in zip(stub, real):
                assert stub_default is None or stub_default == real_default
        # The last overload is the general one: the real types and defaults exactly.
        general = self.parameters(overloads[-1])[1 if "." in name else 0:]
        assert general == real
