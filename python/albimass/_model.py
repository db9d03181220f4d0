"""The Model of the albimass package: the curves and grids of one
installation, and the estimates, Monte Carlo runs and tables made with them."""

import logging
import numbers
import os
import pathlib
import unicodedata

import numpy as np

from . import _albimass, _families, _progenitors
from ._progress import Bar as _Bar
from ._arguments import (_column, _column_name, _combined_mask, _flatten, _floats, _how,
                         _lookupvalues, _masked, _nonnegative, _shaped, _tablekind, _threads)
from ._columns import withcolumns as _withcolumns
from ._installation import default_installation, forward as _forward, installationfolder
from ._magnitudes import absolute_g
from ._progenitors import (IFMRS, DEFAULT_IFMR, DEFAULT_LIFETIMES, _AgeOptions, _dust)

logger = logging.getLogger("albimass")

QUANTITIES = ("mass", "teff", "logg", "radius", "mbol", "cooling_age")
AGES = ("initial_mass", "ms_age", "total_age")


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
    family : str, optional
        A model family (see :func:`families`) or a composite
        (``"bedard2020+camisassa2019_one@1.1"``) instead of an installation:
        its curves are made once into the cache folder
        (``$XDG_CACHE_HOME/albimass/families/<family>-<passbands>-v3``, by
        default ``~/.cache``; the tracks of another `models` folder get a
        folder of their own) and opened from there.
    passbands : {'edr3', 'dr2'}, optional
        The Gaia passbands of the family's curves (EDR3 by default) and of
        the extinction coefficients; ``passband`` says the same.
    models : str or os.PathLike, optional
        Where the family's tracks are (see :func:`families`).

    Attributes
    ----------
    family : str or None
        The family of the installation's curves (from its ``family.txt``).
    curves : str
        The fingerprint of the curves (the first 12 hex digits of the
        SHA-256 over their files), as the log, ``meta["curves"]`` and the
        command line's FITS header name them.
    references : list of str
        The papers to cite for the curves: tracks and atmospheres.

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

    def __init__(self, installation=None, grid=200, *, force=False, passband=None,
                 family=None, passbands=None, models=None):
        if not isinstance(grid, numbers.Integral) or isinstance(grid, bool) or grid < 1:
            raise ValueError(f"grid must be a whole number of at least 1, not {grid!r}")
        if passband is not None and passbands is not None and passband != passbands:
            raise ValueError(f"passband {passband!r} and passbands {passbands!r} differ")
        passband = passbands or passband or "edr3"
        if passband not in ("edr3", "dr2"):
            raise ValueError(f"passband must be 'edr3' or 'dr2', not {passband!r}")
        if family is not None:
            if installation is not None:
                raise ValueError("give an installation or a family, not both")
            shipped = models is None
            if shipped:
                models = _families.modelsfolder(default_installation())
            installation = _families.installationof(family, passband, models, logger, shipped)
        folder = installationfolder(installation)
        try:
            core, text = _albimass.open(str(folder), int(grid), bool(force))
        except RuntimeError as error:
            raise RuntimeError(f"{folder}: {error}") from None
        _forward(text)
        self._core = core
        self.installation = folder
        self.grid = int(grid)
        self.passband = passband
        self.family, curvebands, self.references = _families.record(folder)
        self.curves = core.curves[:12]
        if family is None and curvebands is not None and curvebands != passband:
            logger.warning("the curves of %s are for %s passbands, not %s", folder,
                           curvebands, passband)
        self._tables = {}
        self._marks = None
        self._heliumtop = _heliumtop(self.family)

    @property
    def grid_folder(self):
        """The folder of the grid files: ``data`` in the installation of a
        build tree; for an installed tree, which is never written into, the
        user's cache, ``$XDG_CACHE_HOME/albimass/VERSION-CURVES/INSTALLATION``
        (``~/.cache`` when XDG_CACHE_HOME is unset; CURVES the first 12 hex
        digits of the installed curves' fingerprint), as the command line.

        Returns
        -------
        pathlib.Path
        """
        return pathlib.Path(self._core.grids)

    def __reduce__(self):
        return (_reopen, (str(self.installation), self.grid, self.passband))

    def __repr__(self):
        return f"Model({str(self.installation)!r}, grid={self.grid})"

    def _tablefolder(self, name):
        # The tables do not depend on the curves: an installation of its own
        # curves without them uses those installed with the package.
        own = self.installation / "data" / name
        if own.is_dir():
            return own
        shipped = default_installation() / "data" / name
        return shipped if shipped.is_dir() else own

    def _lifetimes(self, name):
        key = ("lifetimes", name)
        if key not in self._tables:
            folder = self._tablefolder("lifetimes")
            try:
                self._tables[key] = _albimass.load_lifetimes(str(folder), name)
            except RuntimeError as error:
                raise FileNotFoundError(f"{error} (the installation {self.installation} "
                                        f"has no lifetime tables)") from None
        return self._tables[key]

    def _extinction(self, r_v):
        key = ("extinction", r_v)
        if key not in self._tables:
            if "extinction" not in self._tables:
                folder = self._tablefolder("extinction")
                try:
                    self._tables["extinction"] = _albimass.load_extinction(str(folder),
                                                                           self.passband)
                except RuntimeError as error:
                    raise FileNotFoundError(f"{error} (the installation {self.installation} "
                                            f"has no extinction tables)") from None
            self._tables[key] = _albimass.extinction_slice(self._tables["extinction"], r_v)
        return self._tables[key]

    def _meta(self, ages=None, r_v=None, how="prob"):
        # What the numbers were computed with. Keys of at most eight letters:
        # a FITS writer makes each a keyword of its own, continuing long values
        # and repeating one for each entry of a list.
        references = list(self.references) or [
            "the curves of " + str(self.installation / "data") + " (no family.txt)"]
        meta = {"family": self.family or "the curves of " + str(self.installation / "data"),
                "passband": {"edr3": "Gaia EDR3/DR3 (G, BP, RP)",
                              "dr2": "Gaia DR2 (G, BP, RP)"}[self.passband],
                "curves": self.curves, "grid": self.grid, "folder": str(self.installation),
                "classes": {"prob": f"DA where prob > {_albimass.DA_ABOVE:g}, else DB",
                            "both": "DA and DB combined", "DA": "DA", "DB": "DB"}[how],
                "version": _albimass.__version__}
        if ages is not None:
            meta.update(ages.meta)
            references += ages.references
        if r_v is not None:
            meta["dust"] = (f"dereddened: A_X / E(B-V) of DA spectra at R_V = {r_v:g} "
                            f"({self.passband} passbands)")
            references.append(_progenitors.REFERENCES["extinction"])
        meta["refs"] = references
        return {k: [_ascii(v) for v in value] if isinstance(value, list) else _ascii(value)
                for k, value in meta.items()}

    def estimate(self, bp_rp, abs_g, prob=None, *, atmosphere=None, extras=True, ages=True,
                 ebv=None, r_v=3.1, ifmr=DEFAULT_IFMR, lifetimes=DEFAULT_LIFETIMES, feh=0.0,
                 threads=None):
        """Mass, Teff, log g, radius, Mbol, cooling age and total age of stars.

        Each star is looked up by bilinear interpolation in the grid of its
        class: DA when `prob` > 0.5, else DB, as on the command line. Mass
        and Teff are bit for bit what the command line writes for the same
        star; where it writes 0.0 (no value) the result is NaN. A colour or
        magnitude of exactly 0.0 is a value here (NaN is "no value").

        Parameters
        ----------
        bp_rp : array_like
            Colour BP-RP (a Quantity is converted to mag).
        abs_g : array_like
            Absolute G magnitude (see :func:`absolute_g`).
        prob : array_like, optional
            Probability that the star is a DA. NaN or a value outside
            [0, 1] (inf, 5, -1): no class, NaN results.
            None (and no `atmosphere`): both classes, see Returns.
        atmosphere : {'DA', 'DB'}, optional
            Use this class for every star (then `prob` must be None).
        extras : bool, default True
            Also compute log g, radius, Mbol and cooling age.
        ages : bool, default True
            With `extras`, also the progenitor's initial mass, its lifetime
            and the total age.
        ebv : array_like, optional
            E(B-V) of each star (SFD scale): the star is dereddened with
            white-dwarf coefficients at its own Teff and log g before the
            lookup. A negative one gives the star no value (flags 2 and
            2048), with a warning that counts them, as on the command line.
        r_v : float, default 3.1
            R_V of the extinction law, 2.1 to 5.1.
        ifmr : str, default "cummings2018_mist"
            The initial-final mass relation, one of :data:`IFMRS`.
        lifetimes : str, default "mist"
            The progenitor lifetimes, one of :data:`LIFETIMES`.
        feh : float or array_like, default 0.0
            [Fe/H] of the progenitors, one for all or one per star.
        threads : int, optional
            Threads to use; by default one per processor.

        Returns
        -------
        Estimate
            Arrays (scalars for scalar input) of the broadcast shape:
            ``mass`` (solar masses), ``teff`` (K), ``logg`` (cgs dex),
            ``radius`` (solar radii), ``mbol`` (mag), ``cooling_age`` (yr),
            ``initial_mass`` (solar masses), ``ms_age`` and ``total_age``
            (yr), and ``flag`` (bits, see :data:`FLAGS`). With both classes
            each is the mean of the DA and DB values where both have one,
            else the one that has; ``mass_da``, ``mass_db`` and so on give
            the two apart, and ``mass_err`` and ``teff_err`` give
            (|DA - DB| / 2) / DA where both have a value (NaN otherwise),
            like ``--no-prob`` on the command line. Masked inputs give
            masked arrays. ``result.meta`` says what the numbers were
            computed with.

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
        0.622 10413 8.03
        >>> print(f"{r.initial_mass:.2f} {r.total_age / 1e9:.2f} Gyr")
        1.66 2.70 Gyr
        >>> model.estimate([0.0958, 5.0], 12.098, atmosphere="DA").mass.round(3)
        array([0.622,   nan])
        >>> sorted(model.estimate(0.0958, 12.098, extras=False))
        ['flag', 'mass', 'mass_da', 'mass_db', 'mass_err', 'teff', 'teff_da', 'teff_db', 'teff_err']
        """
        how = _how(prob, atmosphere)
        named = {"bp_rp": _floats(bp_rp, "bp_rp", "mag"),
                 "abs_g": _floats(abs_g, "abs_g", "mag")}
        raw = [bp_rp, abs_g]
        if prob is not None:
            named["prob"] = _floats(prob, "prob", "")
            raw.append(prob)
            _warn_outside(named["prob"])
        dust, ebvvalues = _dust(self, ebv, r_v)
        if dust is not None:
            named["ebv"] = ebvvalues
            raw.append(ebv)
        options = _AgeOptions(self, ifmr, lifetimes, feh) if ages and extras else None
        if options is not None and options.feh is not None:
            named["feh"] = options.feh
            raw.append(feh)
        shape, count, flat = _flatten(named)
        # The flags carry the marks of each valued star's cell (place_marks).
        result = _albimass.estimate_full(
            core=self._core, count=count, bp_rp=_lookupvalues(flat["bp_rp"]),
            abs_g=_lookupvalues(flat["abs_g"]), prob=flat.get("prob"), ebv=flat.get("ebv"),
            feh=flat.get("feh"), how=how, dust=dust,
            ages=options.settings if options else None, extras=bool(extras),
            threads=_threads(threads), helium_top=self._heliumtop,
            marks=self._nodemarks()).columns
        _warn_without_value(result["flag"], ebvvalues)
        result = _shaped(_masked(result, _combined_mask(raw, shape), shape), shape)
        result.meta = self._meta(options, r_v if dust is not None else None, how)
        return result

    def _starmarks(self, at, valued, prob, how, count):
        # Bits 4 (edge) and 8 (ambiguous) of the grid cell, in the star's
        # class, of the place it was looked up at, for the stars that have a
        # value (`valued`): `at` is (bp_rp, abs_g) in DA, then in DB.
        if how == "prob":
            which = _classes(prob, count)
        else:
            which = np.full(count, {"DA": 0, "DB": 1, "both": 2}[how])
        which = np.where(valued, which, -1).astype(np.int8)
        places = [np.ascontiguousarray(np.broadcast_to(v, (count,)), dtype=float) for v in at]
        return _albimass.star_marks(self._nodemarks(), *places, which)

    def _nodemarks(self):
        # The marks of the nodes of both classes, made at the first call
        # that needs them.
        if self._marks is None:
            self._marks = _albimass.place_marks(self._core)
        return self._marks

    def _centralmarks(self, flat, valued, how, count, dust, threads):
        # The marks of a sampled star: those of its central place, the
        # observed (or with E(B-V), the dereddened) position without noise,
        # found as estimate finds it.
        x = flat["bp_rp"]
        y = _albimass.absolute_g(np.ascontiguousarray(flat["g"], dtype=float),
                                 np.ascontiguousarray(flat["parallax"], dtype=float))
        at = (x, y) * 2
        if dust is not None:
            at = _albimass.estimate_full(
                core=self._core, count=count, bp_rp=_lookupvalues(x), abs_g=_lookupvalues(y),
                prob=flat.get("prob"), ebv=flat["ebv"], feh=None, how=how, dust=dust,
                ages=None, extras=False, threads=_threads(threads),
                helium_top=self._heliumtop, marks=None).at
        return self._starmarks(at, valued, flat.get("prob"), how, count)

    def place_marks(self, atmosphere):
        """The marks of the grid nodes of a class: bit 4 where a node with a
        value lies next to one without (within a cell of the curves' ends),
        bit 8 where two curves of the class pass the node's place at
        different masses (the blue hooks of cool DA curves over warm massive
        ones). The ``flag`` of :meth:`estimate` and :meth:`sample` carries
        them for each star that has a value: the marks of the four nodes of
        the cell it was looked up in (for a dereddened star, the cell of its
        dereddened position; for :meth:`sample`, of its central position).

        Returns
        -------
        numpy.ndarray of uint8, shape (grid, grid)
            Node [i, j] at BP-RP = xmin + i dx, G = ymin + j dy of the grid.
        """
        if atmosphere not in ("DA", "DB"):
            raise ValueError(f"atmosphere must be 'DA' or 'DB', not {atmosphere!r}")
        return _albimass.node_marks(self._nodemarks(), atmosphere == "DA")

    def sample(self, bp_rp, g, parallax, prob=None, *, bp_rp_err, g_err, parallax_err,
               draws=1000, seed=0, index=None, atmosphere=None, extras=True, ages=True,
               ebv=None, ebv_err=0.0, r_v=3.1, ifmr=DEFAULT_IFMR,
               lifetimes=DEFAULT_LIFETIMES, feh=0.0, feh_err=0.0, ifmr_scatter=False,
               return_draws=False, threads=None, progress=None):
        """Uncertainties by Monte Carlo from the photometric, parallax and
        reddening errors, carried into total ages.

        Each draw takes independent Gaussian deviates of BP-RP, G and
        parallax with the given standard errors (and of E(B-V), [Fe/H] and
        the IFMR scatter when asked), computes the absolute G, dereddens
        it with its own E(B-V), looks the star up as :meth:`estimate` does
        and gives it its progenitor. The draws come from a counter-based
        generator keyed by (seed, star index, draw): the same seed gives the
        same numbers on every machine and for any number of threads. With
        all errors zero the result is exactly the point estimate.

        Not included: model systematics, the class assignment, correlations
        between the photometric errors.

        Parameters
        ----------
        bp_rp, g, parallax : array_like
            Colour BP-RP, apparent G magnitude, parallax in mas (Quantities
            are converted).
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
        ebv, ebv_err : array_like, optional
            E(B-V) and its standard error; each draw is dereddened with its
            own E(B-V) (as drawn, negative draws included).
        feh, feh_err : float or array_like
            [Fe/H] of the progenitors and its standard error.
        ifmr_scatter : bool or float, default False
            Draw the final mass about the IFMR: True for the relation's
            published scatter, or a scatter in solar masses.
        return_draws : bool, default False
            Also keep every draw: ``result.draws["mass"]`` and so on, each
            of shape (stars, draws). Refused with a MemoryError naming the
            size when it would not fit in the memory available.
        atmosphere, extras, ages, r_v, ifmr, lifetimes, threads
            As in :meth:`estimate`.
        progress : bool, optional
            A progress bar (tqdm's) over the stars, shown once the call has
            run for half a second. By default there is one in Jupyter and
            IPython and when standard error is a terminal, and none when it
            goes to a file or a pipe. Ctrl-C stops the call within a second,
            with or without a bar.

        Returns
        -------
        Estimate
            For each quantity q (``mass``, ``teff``, and with `extras`
            ``logg``, ``radius``, ``mbol``, ``cooling_age``, with `ages`
            ``initial_mass``, ``ms_age``, ``total_age``): ``q`` the
            median, ``q_p16`` and ``q_p84`` the 16th and 84th percentiles
            over the draws that give q a value (NaN when none does);
            ``valued``, the fraction of draws that give a mass;
            ``age_valued``, the fraction of those that give a total age or
            lie below the IFMR, counted as older than any age (the three
            ages are NaN, with flag 16, unless it is at least 0.5 and the
            median draw has a progenitor; a p84 among the draws below the
            IFMR is a lower limit, flag 128); and ``flag`` (see :data:`FLAGS`; bits 4 and 8 are those
            :meth:`estimate` gives the star's central place, without noise).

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
        named = {"bp_rp": _floats(bp_rp, "bp_rp", "mag"), "g": _floats(g, "g", "mag"),
                 "parallax": _floats(parallax, "parallax", "mas")}
        raw = [bp_rp, g, parallax]
        for name, value, unit in (("bp_rp_err", bp_rp_err, "mag"), ("g_err", g_err, "mag"),
                                  ("parallax_err", parallax_err, "mas")):
            named[name] = _nonnegative(value, name, unit)
            raw.append(value)
        if prob is not None:
            named["prob"] = _floats(prob, "prob", "")
            raw.append(prob)
            _warn_outside(named["prob"])
        dust, ebvvalues = _dust(self, ebv, r_v)
        if dust is not None:
            named["ebv"] = ebvvalues
            named["ebv_err"] = _nonnegative(ebv_err, "ebv_err", "mag")
            raw += [ebv, ebv_err]
        options = None
        if ages and extras:
            scatter = _progenitors._scatter(ifmr_scatter, ifmr)
            fehs = feh
            fehvalues = _nonnegative(feh_err, "feh_err", "dex")
            if np.any(fehvalues != 0) and isinstance(feh, numbers.Real):
                fehs = np.asarray(float(feh))  # drawn per star
            options = _AgeOptions(self, ifmr, lifetimes, fehs, scatter)
            if options.feh is not None:
                named["feh"] = options.feh
                named["feh_err"] = fehvalues
                raw += [feh, feh_err]
        shape, count, flat = _flatten(named)
        keys = None
        if index is not None:
            keys = np.asarray(index)
            if keys.dtype.kind not in "iu":
                raise ValueError(f"index must hold whole numbers, not {keys.dtype}")
            if keys.shape != shape:
                raise ValueError(f"index has shape {keys.shape}, the stars {shape}")
            keys = np.ascontiguousarray(keys.astype(np.uint64).reshape(-1))
        quantities = 2 if not extras else 9 if options else 6
        if return_draws:
            _check_draws_memory(count, int(draws), quantities)
        with _Bar(progress, count, "sample") as bar:
            done = _albimass.sample(
                core=self._core, count=count, bp_rp=_lookupvalues(flat["bp_rp"]), g=flat["g"],
                parallax=flat["parallax"], prob=flat.get("prob"), bp_rp_err=flat["bp_rp_err"],
                g_err=flat["g_err"], parallax_err=flat["parallax_err"], keys=keys, how=how,
                draws=min(int(draws), 2**62), seed=int(seed), extras=bool(extras),
                threads=_threads(threads), dust=dust, ebv=flat.get("ebv"),
                ebv_err=flat.get("ebv_err"), ages=options.settings if options else None,
                feh=flat.get("feh"), feh_err=flat.get("feh_err"),
                keep_draws=bool(return_draws), helium_top=self._heliumtop,
                progress=bar.callback)
        result, kept = done.columns, done.draws
        _warn_without_value(result["flag"], ebvvalues)
        result["flag"] |= self._centralmarks(flat, result["valued"] > 0, how, count, dust,
                                             threads)
        mask = _combined_mask(raw, shape)
        result = _shaped(_masked(result, mask, shape), shape)
        result.meta = self._meta(options, r_v if dust is not None else None, how)
        result.meta["draws"] = int(draws)
        result.meta["seed"] = int(seed)
        if kept is not None:
            result.draws = {k: v.reshape(shape + (int(draws),)) for k, v in kept.items()}
        return result

    def progenitor(self, mass, *, ifmr=DEFAULT_IFMR, lifetimes=DEFAULT_LIFETIMES, feh=0.0):
        """The progenitor of white dwarfs of the given masses.

        Parameters
        ----------
        mass : array_like
            White-dwarf (final) masses in solar masses.
        ifmr, lifetimes, feh
            As in :meth:`estimate`.

        Returns
        -------
        Estimate
            ``initial_mass`` (solar masses, the inverted IFMR) and
            ``ms_age`` (yr), NaN where the IFMR is flat, ambiguous or does
            not reach the mass, or the lifetimes do not reach the initial
            mass.

        Examples
        --------
        >>> p = Model().progenitor([0.5, 0.6, 0.8])
        >>> p.initial_mass.round(3)
        array([  nan, 1.387, 3.294])
        """
        _progenitors._choice(ifmr, "ifmr", IFMRS)
        options = _AgeOptions(self, ifmr, lifetimes, feh)
        named = {"mass": _floats(mass, "mass", "solMass")}
        if options.feh is not None:
            named["feh"] = options.feh
        shape, count, flat = _flatten(named)
        masses = np.broadcast_to(flat["mass"], (count,)) if flat["mass"].size == 1 else flat["mass"]
        initial = _albimass.initial_mass(ifmr, np.ascontiguousarray(masses, dtype=np.float64))
        fehs = flat.get("feh", np.array([float(feh) if options.feh is None else 0.0]))
        logt = _albimass.log_lifetime(self._lifetimes(lifetimes), fehs, initial)
        ms = np.where(np.isnan(logt), np.nan, 10.0 ** logt)
        initial = np.where(np.isnan(logt), np.nan, initial)
        result = _shaped({"initial_mass": initial, "ms_age": ms}, shape)
        result.meta = self._meta(options)
        return result

    def _tracks(self, atmosphere):
        key = ("tracks", atmosphere)
        if key not in self._tables:
            self._tables[key] = _albimass.load_tracks(str(self.installation / "data" /
                                                          atmosphere))
        return self._tables[key]

    def from_spectroscopy(self, teff, logg, teff_err=None, logg_err=None, atmosphere="DA", *,
                          draws=1000, seed=0, index=None, ages=True, ifmr=DEFAULT_IFMR,
                          lifetimes=DEFAULT_LIFETIMES, feh=0.0, threads=None):
        """Mass, radius, Mbol, absolute G, BP and RP, cooling age and total
        age of white dwarfs of spectroscopic Teff and log g.

        Each cooling track of the class is read at the star's Teff (linear
        between its two points about it); the values are then linear in
        log g between the two neighbouring tracks whose log g there
        encloses the star's. The same curves as :meth:`estimate` (the
        installation's, or the family's), without the diagram's grid. With
        errors, a Monte Carlo over Gaussian draws of Teff and log g gives
        percentiles as :meth:`sample` does, with the same age rules.

        Parameters
        ----------
        teff, logg : array_like
            Effective temperature (K) and surface gravity (log10 cm s-2).
        teff_err, logg_err : array_like, optional
            Their standard errors (not negative). With either, the result
            holds the Monte Carlo percentiles; the other defaults to 0.
        atmosphere : {'DA', 'DB'}, default 'DA'
            The class of the spectrum.
        draws, seed, index
            As in :meth:`sample` (used only with errors).
        ages, ifmr, lifetimes, feh, threads
            As in :meth:`estimate`.

        Returns
        -------
        Estimate
            ``mass``, ``teff``, ``logg``, ``radius``, ``mbol``,
            ``cooling_age``, with `ages` ``initial_mass``, ``ms_age`` and
            ``total_age``, and ``abs_g``, ``abs_bp``, ``abs_rp`` (the
            curves' absolute Gaia magnitudes); NaN outside the tracks. With
            errors each is the median, with ``q_p16`` and ``q_p84``,
            ``valued`` and ``age_valued`` as in :meth:`sample`. ``flag``
            (see :data:`FLAGS`): bit 8 where two pairs of tracks enclose the
            place; no edge bit.

        Examples
        --------
        >>> r = Model().from_spectroscopy(10000, 8.0)
        >>> print(f"{r.mass:.3f} {r.cooling_age / 1e9:.3f} Gyr")
        0.600 0.633 Gyr
        >>> r = Model().from_spectroscopy(10000, 8.0, 200, 0.05, draws=500)
        >>> print(f"{r.mass_p16:.2f} {r.mass:.2f} {r.mass_p84:.2f}")
        0.58 0.60 0.63
        """
        if atmosphere not in ("DA", "DB"):
            raise ValueError(f"atmosphere must be 'DA' or 'DB', not {atmosphere!r}")
        sampled = teff_err is not None or logg_err is not None
        if sampled and (not isinstance(draws, numbers.Integral) or draws < 1):
            raise ValueError(f"draws must be a whole number of at least 1, not {draws!r}")
        if not isinstance(seed, numbers.Integral) or not 0 <= seed < 2**64:
            raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, not {seed!r}")
        named = {"teff": _floats(teff, "teff", "K"), "logg": _floats(logg, "logg", "")}
        raw = [teff, logg]
        for name, value, unit in (("teff_err", teff_err, "K"), ("logg_err", logg_err, "")):
            if value is not None:
                named[name] = _nonnegative(value, name, unit)
                raw.append(value)
        options = _AgeOptions(self, ifmr, lifetimes, feh) if ages else None
        if options is not None and options.feh is not None:
            named["feh"] = options.feh
            raw.append(feh)
        shape, count, flat = _flatten(named)
        keys = None
        if index is not None:
            keys = np.ascontiguousarray(np.broadcast_to(np.asarray(index), shape).ravel(),
                                        dtype=np.uint64)
        done = _albimass.spectroscopy(
            tracks=self._tracks(atmosphere), count=count, teff=flat["teff"],
            logg=flat["logg"], teff_err=flat.get("teff_err"), logg_err=flat.get("logg_err"),
            keys=keys, how=atmosphere, draws=int(draws) if sampled else 0, seed=int(seed),
            ages=options.settings if options else None, feh=flat.get("feh"),
            threads=_threads(threads), helium_top=self._heliumtop)
        result = _shaped(_masked(done.columns, _combined_mask(raw, shape), shape), shape)
        result.meta = self._meta(options, None, atmosphere)
        result.meta["classes"] = atmosphere + " (spectroscopic Teff and log g)"
        if sampled:
            result.meta["draws"] = int(draws)
            result.meta["seed"] = int(seed)
        return result

    def from_spectroscopy_table(self, table, teff="teff", logg="logg", teff_err=None,
                                logg_err=None, atmosphere="DA", *, age_unit="yr", prefix="",
                                feh=0.0, **options):
        """:meth:`from_spectroscopy` on the columns of a table; the table comes
        back with the results added, with units, descriptions and meta.

        Parameters
        ----------
        table : astropy.table.Table or pandas.DataFrame
        teff, logg : str
            Columns of Teff (K) and log g.
        teff_err, logg_err : str, optional
            Columns of their errors: with either, the Monte Carlo percentiles.
        feh : float or str
            [Fe/H] for all stars, or the column of each star's.
        atmosphere, age_unit, prefix
            As in :meth:`estimate_table`.
        **options
            draws, seed, ages, ifmr, lifetimes, threads of
            :meth:`from_spectroscopy`.

        Examples
        --------
        >>> import pandas as pd
        >>> stars = pd.DataFrame({"teff": [10000.0, 12000.0], "logg": [8.0, 8.4]})
        >>> out = Model().from_spectroscopy_table(stars, age_unit="Gyr")
        >>> out["total_age"].round(2).tolist()
        [4.36, 0.99]
        """
        _tablekind(table)
        read = lambda role, name, unit: _column(table, role, name, unit)
        result = self.from_spectroscopy(
            read("teff", teff, "K"), read("logg", logg, ""),
            read("teff_err", teff_err, "K") if teff_err is not None else None,
            read("logg_err", logg_err, "") if logg_err is not None else None, atmosphere,
            feh=read("feh", feh, "dex") if isinstance(feh, str) else feh, **options)
        return _withcolumns(table, result, prefix, age_unit)

    def estimate_table(self, table, bp_rp="bp_rp", abs_g=None, prob=None, *,
                       g="phot_g_mean_mag", parallax="parallax", ebv=None, r_v=3.1,
                       ifmr=DEFAULT_IFMR, lifetimes=DEFAULT_LIFETIMES, feh=0.0,
                       age_unit="yr", atmosphere=None, extras=True, ages=True, prefix="",
                       threads=None):
        """:meth:`estimate` on the columns of a table; the table comes back with
        the results added, with units, descriptions and meta.

        Parameters
        ----------
        table : astropy.table.Table or pandas.DataFrame
        bp_rp : str, default "bp_rp"
            Column of BP-RP; a Gaia table without it but with
            ``phot_bp_mean_mag`` and ``phot_rp_mean_mag`` gives their difference.
        abs_g : str, optional
            Column of absolute G. When None, absolute G comes from the
            columns `g` (apparent G) and `parallax` (mas).
        prob : str, optional
            Column of the DA probability; None for both classes (or
            `atmosphere`).
        g, parallax : str
            Columns used when `abs_g` is None.
        ebv : str, optional
            Column of E(B-V).
        feh : float or str
            [Fe/H] for all stars, or the column of each star's.
        age_unit : {"yr", "Gyr"}, default "yr"
            The unit of the age columns.
        prefix : str, default ""
            Put before the names of the added columns.
        r_v, ifmr, lifetimes, atmosphere, extras, ages, threads
            As in :meth:`estimate`.

        Returns
        -------
        astropy.table.Table or pandas.DataFrame
            A new table of the same kind (sharing the input's columns) with
            the columns of the :meth:`estimate` result added: astropy columns
            with units, descriptions and UCDs (Quantities in a QTable), the
            run's description in ``meta``; for pandas the units and the
            description in ``attrs``.

        Examples
        --------
        >>> import pandas as pd
        >>> stars = pd.DataFrame({"bp_rp": [0.0, 0.2], "abs_g": [11.5, 12.4],
        ...                       "pda": [0.9, 0.1]})
        >>> out = Model().estimate_table(stars, abs_g="abs_g", prob="pda", extras=False)
        >>> list(out.columns)
        ['bp_rp', 'abs_g', 'pda', 'mass', 'teff', 'flag']
        """
        _tablekind(table)
        read = lambda role, name, unit: _column(table, role, name, unit)
        x = _table_colour(table, bp_rp)
        if abs_g is not None:
            y = read("abs_g", abs_g, "mag")
        else:
            y = absolute_g(read("g", g, "mag"), read("parallax", parallax, "mas"))
        p = read("prob", prob, "") if prob is not None else None
        e = read("ebv", ebv, "mag") if ebv is not None else None
        f = read("feh", feh, "dex") if isinstance(feh, str) else feh
        result = self.estimate(x, y, p, atmosphere=atmosphere, extras=extras, ages=ages,
                               ebv=e, r_v=r_v, ifmr=ifmr, lifetimes=lifetimes, feh=f,
                               threads=threads)
        return _withcolumns(table, result, prefix, age_unit)

    def sample_table(self, table, bp_rp="bp_rp", g="phot_g_mean_mag", parallax="parallax",
                     prob=None, *, bp_rp_err=None, g_err=None, parallax_err="parallax_error",
                     index=None, ebv=None, ebv_err=0.0, r_v=3.1, ifmr=DEFAULT_IFMR,
                     lifetimes=DEFAULT_LIFETIMES, feh=0.0, feh_err=0.0, ifmr_scatter=False,
                     draws=1000, seed=0, age_unit="yr", atmosphere=None, extras=True,
                     ages=True, prefix="", threads=None, progress=None):
        """:meth:`sample` on the columns of a table; the table comes back with the
        results added, with units, descriptions and meta.

        Gaia DR3 tables work as they are: without ``bp_rp_error`` and
        ``phot_g_mean_mag_error`` columns the errors come from the flux
        signal-to-noise, sigma = 1.0857 / ``phot_*_mean_flux_over_error``,
        with sigma(BP-RP) the two of BP and RP added in quadrature.

        Parameters
        ----------
        table : astropy.table.Table or pandas.DataFrame
        bp_rp, g, parallax : str
            Columns of BP-RP, apparent G and parallax (mas).
        prob : str, optional
            Column of the DA probability; None for both classes (or `atmosphere`).
        bp_rp_err, g_err : str, optional
            Columns of their standard errors; by default ``bp_rp_error`` and
            ``phot_g_mean_mag_error`` when the table has them, else the Gaia
            DR3 flux signal-to-noise columns.
        parallax_err : str, default "parallax_error"
            Column of the parallax error.
        index : str, optional
            Column of whole numbers that key each star's draws (``source_id``):
            then a star gets the same numbers in any table or partition.
            By default the stars are numbered by their row.
        ebv : str, optional
            Column of E(B-V).
        ebv_err, feh, feh_err : float or str
            A value for all stars or the column of each star's.
        age_unit : {"yr", "Gyr"}, default "yr"
            The unit of the age columns.
        prefix : str, default ""
            Put before the names of the added columns.
        r_v, ifmr, lifetimes, ifmr_scatter, draws, seed, atmosphere, extras, ages, threads
        progress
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
        ...     "parallax_error": [0.3, 0.1], "p_da": [0.9, 0.9]})
        >>> out = Model().sample_table(stars, prob="p_da", index="source_id",
        ...                            draws=200, extras=False)
        >>> out[["mass_p16", "mass", "mass_p84", "valued"]].round(3).values.tolist()
        [[0.549, 0.584, 0.612, 1.0], [0.607, 0.62, 0.633, 1.0]]
        """
        _tablekind(table)
        read = lambda role, name, unit: _column(table, role, name, unit)
        names = table.colnames if hasattr(table, "colnames") else list(table.columns)

        def error(role, name, default, gaia):
            if name is not None:
                return read(role, name, "mag")
            if default in names:
                return read(role, default, "mag")
            values = _progenitors._gaia_errors(table, gaia)
            if values is None:
                raise ValueError(f"{role}: the table has no column {default!r} and no Gaia "
                                 f"flux signal-to-noise columns to derive it from")
            return values

        keys = None
        if index is not None:
            if not isinstance(index, str):
                raise ValueError(f"index must be a column name, not {index!r}")
            keys = np.asarray(table[_column_name(table, "index", index)])
        value = lambda role, v, unit: read(role, v, unit) if isinstance(v, str) else v
        result = self.sample(_table_colour(table, bp_rp), read("g", g, "mag"),
                             read("parallax", parallax, "mas"),
                             read("prob", prob, "") if prob is not None else None,
                             bp_rp_err=error("bp_rp_err", bp_rp_err, "bp_rp_error", "bp_rp"),
                             g_err=error("g_err", g_err, "phot_g_mean_mag_error", "g"),
                             parallax_err=read("parallax_err", parallax_err, "mas"),
                             index=keys, draws=draws, seed=seed, atmosphere=atmosphere,
                             extras=extras, ages=ages,
                             ebv=read("ebv", ebv, "mag") if ebv is not None else None,
                             ebv_err=value("ebv_err", ebv_err, "mag"), r_v=r_v, ifmr=ifmr,
                             lifetimes=lifetimes, feh=value("feh", feh, "dex"),
                             feh_err=value("feh_err", feh_err, "dex"),
                             ifmr_scatter=ifmr_scatter, threads=threads, progress=progress)
        return _withcolumns(table, result, prefix, age_unit)


def _table_colour(table, name):
    names = table.colnames if hasattr(table, "colnames") else list(table.columns)
    if name == "bp_rp" and "bp_rp" not in names:
        colour = _progenitors._gaia_colour(table)
        if colour is not None:
            return colour
    return _column(table, "bp_rp", name, "mag")


def _warn_outside(prob):
    """One warning for probabilities outside [0, 1] (not NaN): they give no
    class, as on the command line."""
    # No class (classes) and not NaN: below 0 or above 1, infinities included.
    outside = _count(prob, lambda p: np.count_nonzero(p < 0.0) + np.count_nonzero(p > 1.0))
    if outside:
        logger.warning("%d %s outside [0, 1] given no class", outside,
                       "probability" if outside == 1 else "probabilities")


def _count(values, counted, chunk=1 << 20):
    """counted(part) summed over the parts of `values` (raveled), a chunk at
    a time: its temporaries stay small beside a catalogue's columns."""
    flat = np.ravel(values)
    return int(sum(counted(flat[k:k + chunk]) for k in range(0, flat.size, chunk)))


def _ascii(value):
    """A text of the meta in ASCII, as FITS headers hold it: accents dropped
    ("Bédard" gives "Bedard"), other letters escaped; any other value as it is."""
    if not isinstance(value, str) or value.isascii():
        return value
    plain = "".join(c for c in unicodedata.normalize("NFKD", value)
                    if not unicodedata.combining(c))
    return plain.encode("ascii", "backslashreplace").decode("ascii")


def _classes(prob, count):
    """The class each probability gives, as the command line gives it: 0 DA,
    1 DB, -1 none."""
    return _albimass.classes(np.ascontiguousarray(np.broadcast_to(prob, (count,)),
                                                  dtype=np.float64))


def _heliumtop(family):
    """The masses below which the DA and DB curves of `family` are of helium
    cores (0 for other cores, and for curves without a family record)."""
    if family is None:
        return (0.0, 0.0)
    try:
        return (_albimass.helium_core_top(family, True), _albimass.helium_core_top(family, False))
    except ValueError:
        return (0.0, 0.0)


def _warn_without_value(flag, ebv):
    """The warnings of a call's end, as the command line logs them: the
    negative E(B-V) given no value, and when most stars have no value, why
    that usually is."""
    if ebv is not None:
        negative = int(np.count_nonzero(np.ravel(ebv) < 0))
        if negative:
            logger.warning("%d %s below 0 given no value", negative,
                           "E(B-V)" if negative == 1 else "E(B-V) values")
    count = flag.size
    valued = count - _count(flag, lambda f: np.count_nonzero(f & 3))
    if count and 2 * valued < count:
        logger.warning("most stars have no value (%d of %d have one); the likely reasons: "
                       "apparent magnitudes given as absolute G (see absolute_g), a class "
                       "column that is not the DA probability (prob), or curves of another "
                       "family than these stars' (family)", valued, count)


def _check_draws_memory(count, draws, quantities):
    size = count * draws * quantities * 8
    try:
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        available = None
    if available is not None and size > available:
        raise MemoryError(
            f"return_draws needs {size / 2**30:.1f} GiB ({count} stars x {draws} draws x "
            f"{quantities} quantities x 8 bytes), more than the {available / 2**30:.1f} GiB "
            f"of memory available: give fewer stars or draws, or leave return_draws off")


_opened = {}


def _reopen(installation, grid, passband="edr3"):
    # One Model per installation and grid size in each process: a worker that
    # receives many pickled copies loads the grids once.
    key = (installation, grid, passband)
    if key not in _opened:
        _opened[key] = Model(installation, grid, passband=passband)
    return _opened[key]
