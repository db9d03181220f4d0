"""Where an installation is: the folder the albimass program beside the
package uses, a folder given by name, and the log lines of the C++ core
passed on to the logger "albimass"."""

import logging
import os
import pathlib

logger = logging.getLogger("albimass")


def default_installation():
    """The installation folder found the way the ``albimass`` program finds it.

    In a build tree the package lies in ``build/python/albimass`` and the
    installation is ``build`` (with ``build/data``); installed below a
    prefix (``PREFIX/lib/python3.11/dist-packages/albimass``, or
    ``lib/python3/dist-packages`` for /usr) it is ``PREFIX/share/albimass``.

    Returns
    -------
    pathlib.Path

    Examples
    --------
    >>> (default_installation() / "data" / "DA").is_dir()
    True
    """
    package = pathlib.Path(__file__).resolve().parent
    build = package.parent.parent
    if (build / "data").is_dir():
        return build
    return package.parents[3] / "share" / "albimass"


def installationfolder(folder):
    if folder is None:
        folder = default_installation()
    try:
        folder = pathlib.Path(os.fspath(folder)).expanduser()
    except TypeError:
        raise ValueError(f"installation must be a folder name, not {folder!r}") from None
    if not (folder / "data" / "DA").is_dir() and folder.name == "data":
        if (folder / "DA").is_dir():  # the data folder itself
            folder = folder.parent
    folder = folder.absolute()
    if not (folder / "data" / "DA").is_dir() or not (folder / "data" / "DB").is_dir():
        raise FileNotFoundError(
            f"no albimass installation in {folder}: data/DA and data/DB are missing")
    if not os.access(folder / "data", os.R_OK | os.X_OK):
        raise PermissionError(f"cannot read the albimass installation in {folder}")
    return folder


def forward(text):
    # The C++ log lines carry their own time stamp ("YYYY-MM-DD HH:MM:SS.ffffff").
    for line in text.splitlines():
        parts = line.split(" ", 2)
        message = parts[2] if len(parts) == 3 else line
        warn = "are NaN" in message or "rebuilding" in message or "error" in message
        logger.log(logging.WARNING if warn else logging.INFO, "%s", message)
