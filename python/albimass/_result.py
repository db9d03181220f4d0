"""The record of results of the albimass package."""

from ._columns import column_unit


class Estimate(dict):
    """The result of an estimate or a Monte Carlo run: named arrays.

    A dict of arrays whose entries also read as attributes
    (``result.mass`` is ``result["mass"]``), so ``pandas.DataFrame(result)``
    and ``astropy.table.Table(dict(result))`` make tables of it;
    :meth:`to_table` makes one with units and descriptions. Arrays are
    float64 (``flag`` uint16), masked arrays where an input was masked.

    Attributes
    ----------
    meta : dict
        What the numbers were computed with: curves, passbands, grid, IFMR,
        lifetimes, extinction, the package version and the references.
    draws : dict or None
        With ``sample(..., return_draws=True)``: per quantity an array of
        shape (stars, draws) holding every draw's value (NaN where a draw
        has none); otherwise None.

    Examples
    --------
    >>> e = Estimate(mass=np.array([0.6]), teff=np.array([12000.0]))
    >>> e.mass, list(e)
    (array([0.6]), ['mass', 'teff'])
    >>> e.to_table()["mass"].unit
    Unit("solMass")
    """

    __slots__ = ("meta", "draws")

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.meta = {}
        self.draws = None

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self):
        return list(self) + list(super().__dir__())

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in self.items())
        return f"Estimate({fields})"

    def __reduce__(self):
        return (_rebuild, (dict(self), self.meta, self.draws))

    def to_table(self, *, age_unit="yr"):
        """An astropy QTable of the result: units, descriptions, UCDs and meta.

        Parameters
        ----------
        age_unit : {"yr", "Gyr"}, default "yr"
            The unit of the age columns.
        """
        from astropy.table import QTable
        from ._columns import astropy_columns
        table = QTable(meta=dict(self.meta))
        for name, column in astropy_columns(self, "", age_unit):
            table[name] = column
        return table


def _rebuild(values, meta, draws):
    e = Estimate(values)
    e.meta = meta
    e.draws = draws
    return e


__all__ = ["Estimate", "column_unit"]
