"""Total ages and extinction in the albimass package: the choice of IFMR,
lifetimes and metallicity, the extinction tables at an R_V, and the Gaia
DR3 column names."""

import math
import numbers

import numpy as np

from . import _albimass
from ._arguments import _floats

IFMRS = {name: {"reference": reference, "scatter": scatter,
                "initial_mass_range": (pieces[0][0], pieces[-1][1])}
         for name, reference, scatter, pieces in _albimass.ifmrs()}
"""The initial-final mass relations by name: reference, published scatter
(M☉, 0 when none) and the range of initial masses."""

DEFAULT_IFMR = "cummings2018_mist"

LIFETIMES = {
    "mist": "MIST v1.2, non-rotating, [Fe/H] -4.0 to +0.5",
    "mist_rotating": "MIST v1.2, v/v_crit = 0.4, [Fe/H] -4.0 to +0.5",
    "parsec": "PARSEC v1.2S, Z 0.0001 to 0.06 ([Fe/H] with Z_sun = 0.0152)",
    "geneva": "Geneva 2011, Z 0.002 to 0.014 ([Fe/H] with Z_sun = 0.014)",
}
"""The progenitor lifetime tables by name."""

DEFAULT_LIFETIMES = "mist"

FLAGS = {bit: text for bit, _, text in _albimass.FLAG_MEANINGS}
"""The bits of the ``flag`` column and what each means (the same bits as
the C++ core's)."""

FLAG_NAMES = {bit: name for bit, name, _ in _albimass.FLAG_MEANINGS}
"""A short name of each bit of the ``flag`` column."""

REFERENCES = {
    "ifmr": {
        "cummings2018_mist": "Cummings et al. 2018, ApJ 866, 21",
        "cummings2018_parsec": "Cummings et al. 2018, ApJ 866, 21",
        "marigo2020": "Marigo et al. 2020, Nature Astronomy 4, 1102",
        "salaris2009": "Salaris et al. 2009, ApJ 692, 1013",
        "salaris2009_linear": "Salaris et al. 2009, ApJ 692, 1013",
        "williams2009": "Williams, Bolte & Koester 2009, ApJ 693, 355",
        "catalan2008": "Catalan et al. 2008, MNRAS 387, 1693",
        "catalan2008_linear": "Catalan et al. 2008, MNRAS 387, 1693",
        "kalirai2008": "Kalirai et al. 2008, ApJ 676, 594",
        "kalirai2009": "Kalirai et al. 2009, ApJ 705, 408",
        "elbadry2018": "El-Badry, Rix & Weisz 2018, ApJL 860, L17",
        "wd_models": "Cheng, Cummings & Menard 2019, ApJ 886, 100 (WD_models)",
        "lpcode2022": "Camisassa et al. 2016, ApJ 823, 158; 2017, ApJ 839, 11",
    },
    "lifetimes": {
        "mist": "Choi et al. 2016, ApJ 823, 102; Dotter 2016, ApJS 222, 8",
        "mist_rotating": "Choi et al. 2016, ApJ 823, 102; Dotter 2016, ApJS 222, 8",
        "parsec": "Bressan et al. 2012, MNRAS 427, 127",
        "geneva": "Ekstrom et al. 2012, A&A 537, A146; Georgy et al. 2013, A&A 558, A103; "
                  "Eggenberger et al. 2021, A&A 652, A137",
    },
    "extinction": "Lam et al. 2022, RASTI 1 (WDPhotTools coefficients); Koester 2010, "
                  "MSAI 81, 921; Fitzpatrick 1999, PASP 111, 63; Schlafly & Finkbeiner 2011, "
                  "ApJ 737, 103",
    "compilations": "WDPhotTools (Lam et al. 2022); wdwarfdate (Kiman et al. 2022, AJ 164, 62)",
}


def _choice(value, name, choices):
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(sorted(choices))}, not {value!r}")
    return value


class _AgeOptions:
    """The progenitor settings of one call: the extension's settings and the
    per-star [Fe/H] (None for one metallicity for all)."""

    def __init__(self, model, ifmr, lifetimes, feh, scatter=0.0):
        _choice(ifmr, "ifmr", IFMRS)
        _choice(lifetimes, "lifetimes", LIFETIMES)
        table = model._lifetimes(lifetimes)
        self.feh = None
        metals = np.array(table.metals)
        if table.overz:
            low, high = metals[0], metals[-1]  # log10 Z
            offset = np.log10(0.0152 if lifetimes == "parsec" else 0.014)
            low, high = low - offset, high - offset
        else:
            low, high = metals[0], metals[-1]
        scalar = isinstance(feh, numbers.Real) and not isinstance(feh, bool)
        if scalar and not math.isnan(feh):
            value = float(feh)
            if not low - 1e-9 <= value <= high + 1e-9:
                raise ValueError(f"feh={value:g} lies outside the {lifetimes} tables "
                                 f"([Fe/H] {low:.2f} to {high:.2f})")
            self.settings = _albimass.age_settings(ifmr, table, value, float(scatter))
        else:  # one per star, or NaN for all: no progenitor (flag 16)
            self.feh = _floats(feh, "feh", "dex")
            finite = self.feh[np.isfinite(self.feh)]
            if finite.size and (finite.min() < low - 1e-9 or finite.max() > high + 1e-9):
                raise ValueError(f"feh lies outside the {lifetimes} tables "
                                 f"([Fe/H] {low:.2f} to {high:.2f})")
            self.settings = _albimass.age_settings(ifmr, table, None, float(scatter))
        self.meta = {"ifmr": f"{ifmr}: {IFMRS[ifmr]['reference']}",
                     "lifetime": f"{lifetimes}: {LIFETIMES[lifetimes]}",
                     "feh": float(feh) if self.feh is None else "nan" if scalar else "per star"}
        if scatter:
            self.meta["scatter"] = float(scatter)
        self.references = [REFERENCES["ifmr"][ifmr], REFERENCES["lifetimes"][lifetimes]]


def _scatter(ifmr_scatter, ifmr):
    """The IFMR scatter to draw (M☉): True for the published one."""
    if ifmr_scatter is False or ifmr_scatter is None:
        return 0.0
    if ifmr_scatter is True:
        sigma = IFMRS.get(ifmr, {}).get("scatter", 0.0)
        if not sigma:
            raise ValueError(f"the IFMR {ifmr} has no published scatter: give ifmr_scatter "
                             f"in solar masses")
        return sigma
    if isinstance(ifmr_scatter, numbers.Real) and ifmr_scatter >= 0:
        return float(ifmr_scatter)
    raise ValueError(f"ifmr_scatter must be True, False or a scatter in solar masses, "
                     f"not {ifmr_scatter!r}")


def _dust(model, ebv, r_v, name="ebv"):
    """(extinction slice, E(B-V) array) for the call; (None, None) without ebv."""
    if ebv is None:
        return None, None
    low, high = _albimass.RV_RANGE
    if not isinstance(r_v, numbers.Real) or not low <= r_v <= high:
        raise ValueError(f"r_v must lie from {low:g} to {high:g}, the range of the tables, "
                         f"not {r_v!r}")
    # A negative E(B-V) gives its star no value (flag 2 and 2048), as on
    # the command line and in the web tool; the call warns of it.
    return model._extinction(float(r_v)), _floats(ebv, name, "mag")


# Gaia DR3 columns: magnitude errors from the flux signal-to-noise.
_GAIA_FLUX = {"g": "phot_g_mean_flux_over_error", "bp": "phot_bp_mean_flux_over_error",
              "rp": "phot_rp_mean_flux_over_error"}
MAG_PER_FLUX = 2.5 / np.log(10.0)  # 1.0857: sigma_mag = 1.0857 / (flux / sigma_flux)


def _names(table):
    return table.colnames if hasattr(table, "colnames") else list(table.columns)


def _gaia_colour(table):
    """BP - RP from phot_bp_mean_mag and phot_rp_mean_mag, when the table has them."""
    names = _names(table)
    if "phot_bp_mean_mag" in names and "phot_rp_mean_mag" in names:
        return (_floats(table["phot_bp_mean_mag"], "phot_bp_mean_mag", "mag")
                - _floats(table["phot_rp_mean_mag"], "phot_rp_mean_mag", "mag"))
    return None


def _gaia_errors(table, which):
    """The error of G ("g") or of BP - RP ("bp_rp") from the Gaia DR3 flux
    signal-to-noise columns; None when the table lacks them."""
    names = _names(table)

    def sigma(band):
        column = _GAIA_FLUX[band]
        if column not in names:
            return None
        return MAG_PER_FLUX / _floats(table[column], column)
    if which == "g":
        return sigma("g")
    bp, rp = sigma("bp"), sigma("rp")
    if bp is None or rp is None:
        return None
    return np.hypot(bp, rp)
