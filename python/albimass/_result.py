"""The record of results of the albimass package."""

class Estimate(dict):
    """The result of an estimate or a Monte Carlo run: named float64 arrays.

    A dict of arrays whose entries also read as attributes
    (``result.mass`` is ``result["mass"]``), so ``pandas.DataFrame(result)``
    and ``astropy.table.Table(dict(result))`` make tables of it.

    Examples
    --------
    >>> e = Estimate(mass=np.array([0.6]), teff=np.array([12000.0]))
    >>> e.mass, list(e)
    (array([0.6]), ['mass', 'teff'])
    """

    __slots__ = ()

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
