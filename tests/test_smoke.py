def test_libraries_load(libs):
    assert libs.quintap.roundval(2.5) == 3.0
    assert libs.lancmag.roundval(-2.5) == -3.0
