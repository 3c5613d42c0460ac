import pytest

from text_metrics import character_error_rate, edit_distance


@pytest.mark.parametrize("a, b, distance", [
    ("", "", 0), ("abc", "", 3), ("", "ab", 2), ("kitten", "sitting", 3), ("same", "same", 0), ("ab", "ba", 2),
])
def test_edit_distance(a, b, distance):
    assert edit_distance(a, b) == distance
    assert edit_distance(b, a) == distance


def test_character_error_rate_normalises_whitespace_and_counts_line_breaks():
    assert character_error_rate(["a  b", " c"], ["a b", "c "]) == 0.0
    assert character_error_rate(["abcd"], ["abxd"]) == 0.25
    assert character_error_rate(["ab", "cd"], ["abcd"]) == pytest.approx(1 / 5)
