import json
import os

import pytest

import kiv_runtime

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "ocr_line.png")


def ocr(**args):
    return json.loads(kiv_runtime.vision_ocr(json.dumps(args)))


def test_reads_the_fixture_line_with_its_box():
    result = ocr(image_path=FIXTURE, languages=["en-US"])
    assert result["available"] is True
    [line] = result["observations"]
    assert list(line) == ["text", "confidence", "x", "y", "w", "h"]
    assert line["text"] == "Invoice 2024"
    assert 0.5 < line["confidence"] <= 1.0
    # The line is drawn 20 px from the left, 16 px from the top of a 560 x 100 image; the box
    # has its origin at the lower-left corner.
    assert line["x"] == pytest.approx(20 / 560, abs=0.02)
    assert line["y"] + line["h"] == pytest.approx(1 - 16 / 100, abs=0.1)
    assert 0 < line["y"] < 0.5


def test_a_tall_minimum_height_drops_the_line():
    assert ocr(image_path=FIXTURE, minimum_text_height=0.9) == {"available": True, "observations": []}


@pytest.mark.parametrize("args", ["{}", '{"image_path": 3}', "[]", "nonsense"])
def test_unreadable_arguments(args):
    with pytest.raises(RuntimeError, match=r"^invalid args: ") as caught:
        kiv_runtime.vision_ocr(args)
    if args == "{}":
        assert "image_path" in str(caught.value)


def test_missing_file_and_empty_path(tmp_path):
    missing = str(tmp_path / "none.png")
    with pytest.raises(RuntimeError) as caught:
        ocr(image_path=missing)
    assert str(caught.value) == (
        "vision request failed: open image failed: CGImageSourceCreateWithURL returned nil for " + missing)
    with pytest.raises(RuntimeError, match="^invalid input: image path is empty$"):
        ocr(image_path="")


def test_a_language_without_data_fails_the_request():
    with pytest.raises(RuntimeError, match="^vision request failed: "):
        ocr(image_path=FIXTURE, languages=["xx-YY"])
