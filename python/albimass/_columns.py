"""Units, descriptions and UCDs of the result columns, and the result
columns added to astropy Tables and pandas DataFrames."""

import numpy as np

from . import _albimass

# quantity: (unit, UCD, description)
_QUANTITY = {
    "mass": ("solMass", "phys.mass", "white-dwarf mass"),
    "teff": ("K", "phys.temperature.effective", "effective temperature"),
    "logg": ("", "phys.gravity", "surface gravity: log10 of g in cm s-2"),
    "radius": ("solRad", "phys.size.radius", "white-dwarf radius"),
    "mbol": ("mag", "phot.mag.bol", "absolute bolometric magnitude"),
    "cooling_age": ("yr", "time.age", "white-dwarf cooling age"),
    "initial_mass": ("solMass", "phys.mass", "progenitor initial mass, from the inverted IFMR"),
    "ms_age": ("yr", "time.age", "progenitor lifetime before the white dwarf"),
    "total_age": ("yr", "time.age", "total age: cooling age + progenitor lifetime"),
    "abs_g": ("mag", "phot.mag;em.opt", "absolute Gaia G magnitude of the curves"),
    "abs_bp": ("mag", "phot.mag;em.opt.B", "absolute Gaia BP magnitude of the curves"),
    "abs_rp": ("mag", "phot.mag;em.opt.R", "absolute Gaia RP magnitude of the curves"),
}
_OTHER = {
    "mass_err": ("", None, "relative half-difference of the DA and DB masses, |DA - DB| / 2 / DA"),
    "teff_err": ("", None, "relative half-difference of the DA and DB Teff"),
    "flag": (None, "meta.code", "bits (albimass.FLAGS): " + ", ".join(
        f"{bit} {name}" for bit, name, _ in _albimass.FLAG_MEANINGS)),
    "valued": ("", None, "fraction of Monte Carlo draws that give a mass"),
    "age_valued": ("", None, "fraction of the draws with a mass that give a total age or "
                             "lie below the IFMR"),
}
_AGES = ("cooling_age", "ms_age", "total_age")


def _parts(name):
    for suffix, what in (("_p16", "16th percentile of the draws: "),
                         ("_p84", "84th percentile of the draws: "),
                         ("_da", "DA: "), ("_db", "DB: ")):
        if name.endswith(suffix) and name[:-len(suffix)] in _QUANTITY:
            return name[:-len(suffix)], what, False
    return name, "", True


def column_unit(name):
    """The unit (astropy unit text) of result column `name`; None when unitless."""
    base, _, _ = _parts(name)
    if base in _QUANTITY:
        return _QUANTITY[base][0] or None
    return _OTHER.get(name, (None,))[0] or None


def describe(name, age_unit="yr"):
    """(unit, ucd, description) of result column `name`."""
    base, what, plain = _parts(name)
    if base in _QUANTITY:
        unit, ucd, text = _QUANTITY[base]
        if base in _AGES:
            unit = age_unit
        if not plain:
            ucd = None
        return unit, ucd, what + text
    unit, ucd, text = _OTHER.get(name, (None, None, ""))
    return unit or None, ucd, text


def _scaled(name, values, age_unit):
    base, _, _ = _parts(name)
    if base in _AGES and age_unit == "Gyr":
        return values / 1e9
    return values


def _checked_age_unit(age_unit):
    if age_unit not in ("yr", "Gyr"):
        raise ValueError(f"age_unit must be 'yr' or 'Gyr', not {age_unit!r}")
    return age_unit


def astropy_columns(result, prefix, age_unit):
    """(name, Column or MaskedColumn) of each result field."""
    from astropy.table import Column, MaskedColumn
    _checked_age_unit(age_unit)
    for name, values in result.items():
        unit, ucd, text = describe(name, age_unit)
        values = _scaled(name, np.atleast_1d(values), age_unit)
        if name == "flag":  # VOTable has no unsigned 16-bit integers
            values = values.astype(np.int32)
        meta = {"ucd": ucd} if ucd else {}
        if isinstance(values, np.ma.MaskedArray):
            column = MaskedColumn(values.data, mask=np.ma.getmaskarray(values), unit=unit,
                                  description=text, meta=meta)
        else:
            column = Column(values, unit=unit, description=text, meta=meta)
        yield prefix + name, column


def withcolumns(table, result, prefix, age_unit="yr"):
    """A new table of the kind of `table` with the result columns added."""
    _checked_age_unit(age_unit)
    if hasattr(table, "colnames"):
        out = table.copy(copy_data=False)
        for name, column in astropy_columns(result, prefix, age_unit):
            out[name] = column
        out.meta.update(result.meta)
        return out
    import pandas as pd
    added = {}
    units = {}
    for name, values in result.items():
        values = _scaled(name, np.atleast_1d(values), age_unit)
        if isinstance(values, np.ma.MaskedArray):
            kind = "Float64" if values.dtype.kind == "f" else "UInt16"
            values = pd.array(values.data, dtype=kind)
            values[np.ma.getmaskarray(result[name]).reshape(-1)] = pd.NA
        added[prefix + name] = values
        unit, _, _ = describe(name, age_unit)
        if unit:
            units[prefix + name] = unit
    out = table.assign(**added)
    out.attrs = dict(table.attrs)
    out.attrs["albimass"] = dict(result.meta)
    out.attrs.setdefault("units", {})
    out.attrs["units"] = {**out.attrs["units"], **units}
    return out
