"""White-dwarf mass, Teff and more from the Gaia colour-magnitude diagram.

albimass places each star between the model cooling curves of its spectral
class (DA: hydrogen atmosphere, DB: helium) and reads off its mass and
effective temperature, plus log g, radius, bolometric magnitude and cooling
age, from grids precomputed once per installation. The same C++ code and the
same grid files serve the ``albimass`` command line, so mass and Teff agree
with it bit for bit.

Conventions: array in, array out, with numpy broadcasting; NaN where a star
has no value (outside the curves, a NaN input, no class); options are
keyword-only; a bad argument raises ValueError naming it.

Examples
--------
>>> import albimass
>>> model = albimass.Model()
>>> result = model.estimate([0.3167, 0.0958], [12.7641, 12.098], prob=[0.901, 0.923])
>>> result.mass.round(3)
array([0.579, 0.622])
>>> result.teff.round(-1)
array([ 8330., 10400.])
"""

import logging
import numbers
import os
import pathlib

import numpy as np

from . import _albimass
from ._arguments import (_column, _column_name, _flatten, _floats, _how, _shaped,
                         _tablekind, _threads, _withcolumns)
from ._result import Estimate

Estimate.__module__ = __name__  # documented and tested as albimass.Estimate

__all__ = ["Model", "Estimate", "absolute_g", "default_installation"]

logger = logging.getLogger("albimass")

QUANTITIES = ("mass", "teff", "logg", "radius", "mbol", "cooling_age")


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


def _installation(folder):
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


def _forward(text):
    # The C++ log lines carry their own time stamp ("YYYY-MM-DD HH:MM:SS.ffffff").
    for line in text.splitlines():
        parts = line.split(" ", 2)
        message = parts[2] if len(parts) == 3 else line
        warn = "are NaN" in message or "rebuilding" in message or "error" in message
        logger.log(logging.WARNING if warn else logging.INFO, "%s", message)


def absolute_g(g, parallax_mas):
    """Absolute G magnitude from apparent G and the parallax in mas.

    G + 5 log10(parallax / 100). A parallax that is not positive, or NaN,
    gives NaN (no exception).

    Parameters
    ----------
    g : array_like
        Apparent G magnitude.
    parallax_mas : array_like
        Parallax in milliarcseconds; broadcasts against `g`.

    Returns
    -------
    numpy.ndarray or numpy.float64

    Examples
    --------
    >>> absolute_g(15.0, 100.0)
    15.0
    >>> absolute_g([15.0, 15.0, 15.0], [10.0, 0.0, np.nan])
    array([10., nan, nan])
    """
    shape, count, flat = _flatten({"g": _floats(g, "g"),
                                   "parallax_mas": _floats(parallax_mas, "parallax_mas")})
    values = _albimass.absolute_g(flat["g"], flat["parallax_mas"])
    if count == 0:
        values = np.empty(0)
    return values[0] if shape == () else values.reshape(shape)


class Model:
    """The model curves and grids of one albimass installation.

    Loads ``DA.grid`` and ``DB.grid`` from the installation's data folder,
    first building them on all processors when one is missing, damaged, of
    another grid size, or when `force` is set, exactly as the command line
    does (same files, same log lines, sent to the ``logging`` logger
    "albimass"). The extra quantities are cached the same way in
    ``DA.extra.grid`` and ``DB.extra.grid``. Grid files are written under a
    temporary name and renamed into place.

    A Model is picklable: it travels as its installation folder and grid
    size and re-opens the installation on the other side, so it can be
    sent to worker processes. Several Models, of different installations
    or grid sizes, can be used side by side in one process.

    Parameters
    ----------
    installation : str or os.PathLike, optional
        The installation folder (the one holding ``data/DA`` and
        ``data/DB``), or its data folder. By default the one the
        ``albimass`` program beside this package would use
        (:func:`default_installation`).
    grid : int, default 200
        Nodes per side of the grids.
    force : bool, default False
        Rebuild the grids even when the files are good.

    Raises
    ------
    FileNotFoundError
        The folder holds no installation; the message names it.
    ValueError
        `grid` is not a whole number of at least 1.

    Examples
    --------
    >>> model = Model()
    >>> model.grid
    200
    >>> import pickle
    >>> pickle.loads(pickle.dumps(model)).installation == model.installation
    True
    """

    def __init__(self, installation=None, grid=200, *, force=False):
        if not isinstance(grid, numbers.Integral) or isinstance(grid, bool) or grid < 1:
            raise ValueError(f"grid must be a whole number of at least 1, not {grid!r}")
        folder = _installation(installation)
        try:
            core, text = _albimass.open(str(folder), int(grid), bool(force))
        except RuntimeError as error:
            raise RuntimeError(f"{folder}: {error}") from None
        _forward(text)
        self._core = core
        self.installation = folder
        self.grid = int(grid)

    def __reduce__(self):
        return (_reopen, (str(self.installation), self.grid))

    def __repr__(self):
        return f"Model({str(self.installation)!r}, grid={self.grid})"

    def estimate(self, bp_rp, abs_g, prob=None, *, atmosphere=None, extras=True,
                 threads=None):
        """Mass, Teff, log g, radius, Mbol and cooling age of stars.

        Each star is looked up by bilinear interpolation in the grid of its
        class: DA when `prob` > 0.5, else DB, as on the command line. Mass
        and Teff are bit for bit what the command line writes for the same
        star; where it writes 0.0 (no value) the result is NaN.

        Parameters
        ----------
        bp_rp : array_like
            Colour BP-RP.
        abs_g : array_like
            Absolute G magnitude (see :func:`absolute_g`).
        prob : array_like, optional
            Probability that the star is a DA. NaN: no class, NaN results.
            None (and no `atmosphere`): both classes, see Returns.
        atmosphere : {'DA', 'DB'}, optional
            Use this class for every star (then `prob` must be None).
        extras : bool, default True
            Also compute log g, radius, Mbol and cooling age.
        threads : int, optional
            Threads to use; by default one per processor.

        Returns
        -------
        Estimate
            Arrays (scalars for scalar input) of the broadcast shape:
            ``mass`` (solar masses), ``teff`` (K), ``logg`` (cgs dex),
            ``radius`` (solar radii), ``mbol`` (mag), ``cooling_age`` (yr).
            With both classes each is the mean of the DA and DB values
            where both have one, else the one that has, and ``mass_err``
            and ``teff_err`` give (|DA - DB| / 2) / DA where both have a
            value (NaN otherwise), like ``--no-prob`` on the command line.

        Raises
        ------
        ValueError
            An argument is not numeric, the shapes do not broadcast, or
            `atmosphere` is not 'DA' or 'DB'; the message names it.

        Examples
        --------
        >>> model = Model()
        >>> r = model.estimate(0.0958, 12.098, 0.923)
        >>> print(f"{r.mass:.3f} {r.teff:.0f} {r.logg:.2f}")
        0.622 10405 8.03
        >>> model.estimate([0.0958, 5.0], 12.098, atmosphere="DA").mass.round(3)
        array([0.622,   nan])
        >>> sorted(model.estimate(0.0958, 12.098, extras=False))
        ['mass', 'mass_err', 'teff', 'teff_err']
        """
        how = _how(prob, atmosphere)
        named = {"bp_rp": _floats(bp_rp, "bp_rp"), "abs_g": _floats(abs_g, "abs_g")}
        if prob is not None:
            named["prob"] = _floats(prob, "prob")
        shape, count, flat = _flatten(named)
        result = _albimass.estimate(self._core, count, flat["bp_rp"], flat["abs_g"],
                                    flat.get("prob"), how, bool(extras), _threads(threads))
        return _shaped(result, shape)

    def sample(self, bp_rp, g, parallax, prob=None, *, bp_rp_err, g_err, parallax_err,
               draws=1000, seed=0, index=None, atmosphere=None, extras=True,
               threads=None):
        """Uncertainties by Monte Carlo from the photometric and parallax errors.

        Each draw takes independent Gaussian deviates of BP-RP, G and
        parallax with the given standard errors, computes the absolute G
        and looks the star up as :meth:`estimate` does. The draws come
        from a counter-based generator keyed by (seed, star index, draw):
        the same seed gives the same numbers on every machine and for any
        number of threads. With all errors zero the result is exactly the
        point estimate.

        The uncertainties include the photometric and parallax errors
        only: no extinction, no model systematics, no correlation between
        the errors.

        Parameters
        ----------
        bp_rp, g, parallax : array_like
            Colour BP-RP, apparent G magnitude, parallax in mas.
        prob : array_like, optional
            DA probability, as in :meth:`estimate`.
        bp_rp_err, g_err, parallax_err : array_like
            Standard errors (not negative) of the three inputs.
        draws : int, default 1000
            Draws per star.
        seed : int, default 0
            Key of the generator, 0 to 2**64 - 1.
        index : array_like of int, optional
            The number of each star in the generator's key, of the
            broadcast shape (for example Gaia ``source_id``). By default
            the stars are numbered 0, 1, 2, ... in order, so a star's draws
            depend on its position in the call; with its own number they
            are the same in any table, partition or order.
        atmosphere, extras, threads
            As in :meth:`estimate`.

        Returns
        -------
        Estimate
            For each quantity q (``mass``, ``teff``, and with `extras`
            ``logg``, ``radius``, ``mbol``, ``cooling_age``): ``q`` the
            median, ``q_p16`` and ``q_p84`` the 16th and 84th percentiles
            over the draws that give q a value (NaN when none does), and
            ``valued``, the fraction of draws that give a mass.

        Examples
        --------
        >>> model = Model()
        >>> r = model.sample(0.0958, 12.098, 100.0, 0.923, bp_rp_err=0.0, g_err=0.0,
        ...                  parallax_err=0.0, draws=10)
        >>> r.mass == model.estimate(0.0958, 12.098, 0.923).mass
        True
        >>> r = model.sample(0.0958, 13.098, 63.0957, 0.923, bp_rp_err=0.02, g_err=0.01,
        ...                  parallax_err=1.0)
        >>> print(f"{r.mass_p16:.3f} {r.mass:.3f} {r.mass_p84:.3f} {r.valued}")
        0.589 0.622 0.654 1.0
        """
        how = _how(prob, atmosphere)
        if not isinstance(draws, numbers.Integral) or draws < 1:
            raise ValueError(f"draws must be a whole number of at least 1, not {draws!r}")
        if not isinstance(seed, numbers.Integral) or not 0 <= seed < 2**64:
            raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, not {seed!r}")
        named = {"bp_rp": _floats(bp_rp, "bp_rp"), "g": _floats(g, "g"),
                 "parallax": _floats(parallax, "parallax")}
        for name, value in (("bp_rp_err", bp_rp_err), ("g_err", g_err),
                            ("parallax_err", parallax_err)):
            named[name] = _floats(value, name)
            if np.any(named[name] < 0):
                raise ValueError(f"{name} must not be negative")
        if prob is not None:
            named["prob"] = _floats(prob, "prob")
        shape, count, flat = _flatten(named)
        keys = None
        if index is not None:
            keys = np.asarray(index)
            if keys.dtype.kind not in "iu":
                raise ValueError(f"index must hold whole numbers, not {keys.dtype}")
            if keys.shape != shape:
                raise ValueError(f"index has shape {keys.shape}, the stars {shape}")
            keys = np.ascontiguousarray(keys.astype(np.uint64).reshape(-1))
        result = _albimass.sample(self._core, count, flat["bp_rp"], flat["g"],
                                  flat["parallax"], flat.get("prob"), flat["bp_rp_err"],
                                  flat["g_err"], flat["parallax_err"], keys, how,
                                  int(draws), int(seed), bool(extras), _threads(threads))
        return _shaped(result, shape)

    def estimate_table(self, table, bp_rp="bp_rp", abs_g=None, prob=None, *,
                       g="phot_g_mean_mag", parallax="parallax", atmosphere=None,
                       extras=True, prefix="", threads=None):
        """:meth:`estimate` on the columns of a table; the table comes back with
        the results added.

        Parameters
        ----------
        table : astropy.table.Table or pandas.DataFrame
        bp_rp : str, default "bp_rp"
            Column of BP-RP.
        abs_g : str, optional
            Column of absolute G. When None, absolute G comes from the
            columns `g` (apparent G) and `parallax` (mas).
        prob : str, optional
            Column of the DA probability; None for both classes (or
            `atmosphere`).
        g, parallax : str
            Columns used when `abs_g` is None.
        prefix : str, default ""
            Put before the names of the added columns.
        atmosphere, extras, threads
            As in :meth:`estimate`.

        Returns
        -------
        astropy.table.Table or pandas.DataFrame
            A new table of the same kind (sharing the input's columns) with
            the columns of the :meth:`estimate` result added.

        Examples
        --------
        >>> import pandas as pd
        >>> stars = pd.DataFrame({"bp_rp": [0.0, 0.2], "abs_g": [11.5, 12.4],
        ...                       "pda": [0.9, 0.1]})
        >>> out = Model().estimate_table(stars, abs_g="abs_g", prob="pda", extras=False)
        >>> list(out.columns)
        ['bp_rp', 'abs_g', 'pda', 'mass', 'teff']
        """
        _tablekind(table)
        read = lambda role, name: _column(table, role, name)
        x = read("bp_rp", bp_rp)
        if abs_g is not None:
            y = read("abs_g", abs_g)
        else:
            y = absolute_g(read("g", g), read("parallax", parallax))
        p = read("prob", prob) if prob is not None else None
        result = self.estimate(x, y, p, atmosphere=atmosphere, extras=extras,
                               threads=threads)
        return _withcolumns(table, result, prefix)

    def sample_table(self, table, bp_rp="bp_rp", g="phot_g_mean_mag", parallax="parallax",
                     prob=None, *, bp_rp_err="bp_rp_error", g_err="phot_g_mean_mag_error",
                     parallax_err="parallax_error", index=None, draws=1000, seed=0,
                     atmosphere=None, extras=True, prefix="", threads=None):
        """:meth:`sample` on the columns of a table; the table comes back with the
        results added.

        Parameters
        ----------
        table : astropy.table.Table or pandas.DataFrame
        bp_rp, g, parallax : str
            Columns of BP-RP, apparent G and parallax (mas).
        prob : str, optional
            Column of the DA probability; None for both classes (or `atmosphere`).
        bp_rp_err, g_err, parallax_err : str
            Columns of their standard errors.
        index : str, optional
            Column of whole numbers that key each star's draws (``source_id``):
            then a star gets the same numbers in any table or partition.
            By default the stars are numbered by their row.
        prefix : str, default ""
            Put before the names of the added columns.
        draws, seed, atmosphere, extras, threads
            As in :meth:`sample`.

        Returns
        -------
        astropy.table.Table or pandas.DataFrame
            A new table of the same kind with the columns of the
            :meth:`sample` result added.

        Examples
        --------
        >>> import pandas as pd
        >>> stars = pd.DataFrame({"source_id": [11, 12], "bp_rp": [0.3167, 0.0958],
        ...     "phot_g_mean_mag": [15.77, 13.1], "parallax": [25.0, 63.1],
        ...     "bp_rp_error": [0.02, 0.01], "phot_g_mean_mag_error": [0.003, 0.003],
        ...     "parallax_error": [0.3, 0.1], "pwd_da": [0.9, 0.9]})
        >>> out = Model().sample_table(stars, prob="pwd_da", index="source_id",
        ...                            draws=200, extras=False)
        >>> out[["mass_p16", "mass", "mass_p84", "valued"]].round(3).values.tolist()
        [[0.548, 0.583, 0.611, 1.0], [0.607, 0.62, 0.633, 1.0]]
        """
        _tablekind(table)
        read = lambda role, name: _column(table, role, name)
        keys = None
        if index is not None:
            if not isinstance(index, str):
                raise ValueError(f"index must be a column name, not {index!r}")
            keys = np.asarray(table[_column_name(table, "index", index)])
        result = self.sample(read("bp_rp", bp_rp), read("g", g), read("parallax", parallax),
                             read("prob", prob) if prob is not None else None,
                             bp_rp_err=read("bp_rp_err", bp_rp_err), g_err=read("g_err", g_err),
                             parallax_err=read("parallax_err", parallax_err), index=keys,
                             draws=draws, seed=seed, atmosphere=atmosphere, extras=extras,
                             threads=threads)
        return _withcolumns(table, result, prefix)


_opened = {}


def _reopen(installation, grid):
    # One Model per installation and grid size in each process: a worker that
    # receives many pickled copies loads the grids once.
    key = (installation, grid)
    if key not in _opened:
        _opened[key] = Model(installation, grid)
    return _opened[key]
