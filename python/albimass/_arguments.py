"""Argument handling of the albimass package: numeric arrays from array-likes
and table columns, broadcasting into the flat columns the extension takes,
and results back into tables."""

import math
import numbers

import numpy as np

from ._result import Estimate


def _converted(value, name, unit):
    """`value` in `unit` when it carries a unit (an astropy Quantity or a
    Column with a unit); unchanged otherwise."""
    if unit is None or getattr(value, "unit", None) is None:
        return value
    import astropy.units as u
    mask = None
    if hasattr(value, "quantity") and not isinstance(value, u.Quantity):  # a Column
        mask = np.ma.getmask(value) if hasattr(value, "mask") else None
        value = value.quantity
    elif hasattr(value, "unmasked"):  # a Masked Quantity
        mask = value.mask
        value = value.unmasked
    try:
        if unit in ("dex", "mag") and value.unit == u.dimensionless_unscaled:
            converted = np.asarray(value.value)  # a plain number of magnitudes or dex
        elif unit == "dex":  # [Fe/H]
            if value.unit != u.dex:
                raise u.UnitsError(f"{value.unit} is not dex")
            converted = np.asarray(value.value)
        else:
            converted = value.to_value(u.Unit(unit))
    except u.UnitsError as error:
        raise ValueError(f"{name} must be in units of {unit} or convertible to it: "
                         f"{error}") from None
    if mask is not None and mask is not np.ma.nomask and np.any(mask):
        return np.ma.MaskedArray(converted, mask=mask)
    return converted


def _mask(value):
    """The mask of `value` (masked array, masked Column, pandas NA) or None."""
    if value is None:
        return None
    if hasattr(value, "to_numpy") and not isinstance(value, np.ndarray):
        try:
            missing = np.asarray(value.isna())
        except (AttributeError, TypeError):
            return None
        if getattr(value.dtype, "na_value", None) is not None and \
                type(value.dtype).__module__.startswith("pandas") and missing.any():
            return missing
        return None
    if hasattr(value, "unmasked") and hasattr(value, "mask"):  # astropy Masked
        return np.asarray(value.mask) if np.any(value.mask) else None
    if isinstance(value, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(value)
        return mask if mask.any() else None
    return None


def _floats(value, name, unit=None):
    """A float64 array of `value`, converted to `unit` when it carries one;
    masked or missing entries become NaN."""
    if value is None:
        raise ValueError(f"{name} is required")
    value = _converted(value, name, unit)
    try:
        if hasattr(value, "to_numpy") and not isinstance(value, np.ndarray):
            from pandas.api.types import is_bool_dtype, is_numeric_dtype
            if not (is_numeric_dtype(value.dtype) or is_bool_dtype(value.dtype)):
                raise ValueError(f"{name} must be numeric, not {value.dtype}")
            return value.to_numpy(dtype=np.float64, na_value=np.nan)
        if isinstance(value, np.ma.MaskedArray):
            if value.dtype.kind not in "biuf":
                raise ValueError(f"{name} must be numeric, not {value.dtype}")
            return np.ma.filled(value.astype(np.float64), np.nan)
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        if isinstance(error, ValueError) and str(error).startswith(name):
            raise
        raise ValueError(f"{name} must be numeric: {error}") from None
    if array.dtype.kind not in "biuf":
        raise ValueError(f"{name} must be numeric, not {array.dtype}")
    return array.astype(np.float64, copy=False)


def _nonnegative(value, name, unit=None):
    """_floats of an uncertainty or a reddening: none may be negative."""
    values = _floats(value, name, unit)
    if np.any(values < 0):
        raise ValueError(f"{name} must not be negative")
    return values


def _flatten(named):
    """Broadcasts the named arrays; each comes back 1-d, of one value or of all."""
    shape = ()
    for name, array in named.items():
        try:
            shape = np.broadcast_shapes(shape, array.shape)
        except ValueError:
            others = ", ".join(f"{n} {a.shape}" for n, a in named.items() if n != name)
            raise ValueError(f"{name} has shape {array.shape}, which does not broadcast "
                             f"with {others}") from None
    count = math.prod(shape)
    flat = {}
    for name, array in named.items():
        if array.size == 1:
            flat[name] = np.ascontiguousarray(array.reshape(1))
        elif array.shape == shape:
            flat[name] = np.ascontiguousarray(array).reshape(-1)
        else:
            flat[name] = np.ascontiguousarray(np.broadcast_to(array, shape)).reshape(-1)
    return shape, count, flat


def _shaped(result, shape):
    # Scalars in, scalars out, as numpy ufuncs do.
    if shape == ():
        return Estimate({k: v[0] for k, v in result.items()})
    return Estimate({k: v.reshape(shape) for k, v in result.items()})


def _threads(threads):
    if threads is None:
        return 0
    if not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a whole number of at least 1, not {threads!r}")
    return int(threads)


def _how(prob, atmosphere):
    if atmosphere is None:
        return "both" if prob is None else "prob"
    if atmosphere not in ("DA", "DB"):
        raise ValueError(f"atmosphere must be 'DA' or 'DB', not {atmosphere!r}")
    if prob is not None:
        raise ValueError("atmosphere forces a class: prob must then be None")
    return atmosphere


def _tablekind(table):
    if hasattr(table, "colnames"):
        return "astropy"
    if hasattr(table, "assign") and hasattr(table, "columns"):
        return "pandas"
    raise ValueError(f"table must be an astropy Table or a pandas DataFrame, "
                     f"not {type(table).__name__}")


def _column_name(table, role, name):
    if not isinstance(name, str):
        raise ValueError(f"{role} must be a column name, not {name!r}")
    names = table.colnames if hasattr(table, "colnames") else list(table.columns)
    if name not in names:
        raise ValueError(f"{role}: the table has no column {name!r}")
    return name


def _column(table, role, name, unit=None):
    column = table[_column_name(table, role, name)]
    values = _floats(column, role, unit)
    mask = _mask(column)
    return np.ma.MaskedArray(values, mask=mask) if mask is not None else values


def _lookupvalues(array):
    """The lookup reads 0.0 as "no value" (the command line's rule for its
    input). Here 0.0 is a colour or magnitude like any other: it goes in as
    the smallest subnormal, which gives the lookup exactly the position of
    0.0 on any grid whose edge is not itself that small."""
    if np.any(array == 0.0):
        return np.where(array == 0.0, 5e-324, array)
    return array


def _masked(result, mask, shape):
    """The result with every field masked where `mask` is set."""
    if mask is None:
        return result
    mask = np.broadcast_to(mask, shape) if shape != () else np.asarray(mask).reshape(())
    for name, values in list(result.items()):
        result[name] = np.ma.MaskedArray(values, mask=np.array(mask, copy=True))
    return result


def _combined_mask(values, shape):
    mask = None
    for value in values:
        m = _mask(value)
        if m is None:
            continue
        m = np.broadcast_to(m, shape)
        mask = m.copy() if mask is None else mask | m
    return mask
