"""The package's top level beyond read, iterate and check: oxelcheck.frame
against tables written by hand, doc/hdf5-format.md's "a group is a table"
recipe on the program's HDF5 file, the check's threads on the program's
rules, and adc_frame at the top.

Run by CTest as: python3 -m pytest tests/python_frame_test.py, with
PYTHONPATH naming the built module, OXELCHECK the built program and
SOURCE_DIR the tree.
"""
import os
import re
import subprocess
import sys

import numpy
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import adc, block, info  # noqa: E402

import oxelcheck  # noqa: E402
import oxelcheck.campaign  # noqa: E402

pandas = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    """Two blocks: module 5's two ADC items after a PAUSE, then one of module 7's."""
    path = tmp_path_factory.mktemp("runs") / "run.dat"
    path.write_bytes(block([(info(5, 2, 0x12345), 0xAB), (adc(5, 1, 2, 100), 7), (adc(5, 3, 4, 4095, hit=0), 8)],
                           header=(0x11, 0x22, 0x33, 0x44, 0x55)) +
                     block([(adc(7, 0, 63, 1), 9)], header=(1, 2, 3, 4, 5)))
    return str(path)


def expect(frame, columns):
    assert list(frame.columns) == [name for name, _, _ in columns]
    for name, dtype, values in columns:
        assert frame[name].dtype == numpy.dtype(dtype), name
        assert frame[name].tolist() == values, name


def test_the_adc_table_is_a_frame_of_its_columns(run_file):
    expect(oxelcheck.frame(run_file, "adc"), [
        ("block", "uint32", [1, 1, 2]), ("item", "uint16", [2, 3, 1]), ("module", "uint8", [5, 5, 7]),
        ("asic", "uint8", [1, 3, 0]), ("channel", "uint8", [2, 4, 63]), ("adc", "uint16", [100, 4095, 1]),
        ("hit", "uint8", [1, 0, 1]), ("ts", "uint64", [7, 8, 9]), ("synced", "uint8", [0, 0, 0])])


def test_the_blocks_header_is_a_column_a_word(run_file):
    expect(oxelcheck.frame(run_file, "blocks"), [
        ("offset", "uint64", [0, 65536]), ("length", "int32", [24, 8]), ("words", "uint32", [6, 2]),
        ("header_0", "uint32", [0x11, 1]), ("header_1", "uint32", [0x22, 2]), ("header_2", "uint32", [0x33, 3]),
        ("header_3", "uint32", [0x44, 4]), ("header_4", "uint32", [0x55, 5]), ("adc", "uint32", [2, 1]),
        ("info", "uint32", [1, 0]), ("end", "uint8", [0, 0])])


def test_the_info_table_and_a_range_of_blocks(run_file):
    expect(oxelcheck.frame(run_file, "info", blocks="1"), [
        ("block", "uint32", [1]), ("item", "uint16", [1]), ("module", "uint8", [5]), ("code", "uint8", [2]),
        ("ifield", "uint32", [0x12345]), ("l", "uint32", [0xAB]), ("ts", "uint64", [0x12345 << 28 | 0xAB]),
        ("synced", "uint8", [0])])
    assert len(oxelcheck.frame(run_file, "adc", blocks=(2, None))) == 1


@pytest.mark.parametrize("table, error, message", [
    ("ADC", ValueError, "table='ADC': one of 'adc', 'info', 'blocks'"),
    ("header", ValueError, "table='header': one of 'adc', 'info', 'blocks'"),
])
def test_a_table_that_is_not_one_of_the_three(run_file, table, error, message):
    with pytest.raises(error) as raised:
        oxelcheck.frame(run_file, table)
    assert str(raised.value) == message


def test_a_missing_run_is_pythons_own_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        oxelcheck.frame(tmp_path / "none.dat", "adc")


def test_the_hdf5_formats_recipe_reads_every_group_as_frame_does(run_file, tmp_path):
    h5py = pytest.importorskip("h5py")
    written = tmp_path / "run.h5"
    done = subprocess.run([os.environ["OXELCHECK"], f"--hdf5={written}", "-f", run_file], capture_output=True)
    if done.returncode == 1 and b"no HDF5 support" in done.stderr:
        pytest.skip("this build has no HDF5 export")
    assert done.returncode == 0, done.stderr
    with open(os.path.join(os.environ["SOURCE_DIR"], "doc", "hdf5-format.md"), encoding="utf-8") as doc:
        recipe = re.search(r"a group is a table.*?```python\n(.*?)```", doc.read(), re.S)[1]
    recipe = recipe.replace('"run0042.h5"', repr(str(written)))
    scope = {}
    exec(compile(recipe, "doc/hdf5-format.md", "exec"), scope)
    assert h5py  # the recipe imports it too
    for name in ("adc", "info", "blocks"):
        pandas.testing.assert_frame_equal(scope[name], oxelcheck.frame(run_file, name), check_like=True)  # HDF5 lists a group alphabetically


@pytest.mark.parametrize("threads", [0, -1, 1025, True, 2.0, "4"])
def test_threads_are_the_programs_1_to_1024(run_file, threads):
    with pytest.raises(ValueError) as raised:
        oxelcheck.check(run_file, threads=threads)
    assert str(raised.value) == f"threads={threads!r}: the number of threads is a whole number from 1 to 1024"


@pytest.mark.parametrize("threads", [None, 1, 1024])
def test_a_number_of_threads_the_program_takes(run_file, threads):
    assert oxelcheck.check(run_file, threads=threads)["items"]["adc"] == 3


def test_adc_frame_is_at_the_top():
    assert oxelcheck.adc_frame is oxelcheck.campaign.adc_frame
    assert "frame" in oxelcheck.__all__ and "adc_frame" in oxelcheck.__all__


def test_the_top_level_names_only_the_packages_own():
    # In a fresh interpreter, as a user's first import sees it: the public
    # names are __all__'s (and a submodule once imported), no typing name.
    code = "import oxelcheck; print(' '.join(n for n in dir(oxelcheck) if not n.startswith('_')))"
    said = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert set(said) - {"campaign"} == set(oxelcheck.__all__) - {"__version__", "Columns", "Tables"}
    # The annotations still name real types.
    import typing
    assert typing.get_type_hints(oxelcheck.check)["return"] == typing.Dict[str, typing.Any]


def test_pandas_is_imported_only_for_a_frame():
    code = "import sys, oxelcheck; print('pandas' in sys.modules, 'distributed' in sys.modules)"
    said = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert said == "False False\n"
