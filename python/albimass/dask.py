"""albimass on Dask DataFrames, partition by partition.

The model travels to the workers pickled, as its installation folder and
grid size; each worker process opens the installation once and keeps it.

Examples
--------
>>> import dask.dataframe as dd, pandas as pd
>>> import albimass, albimass.dask
>>> stars = pd.DataFrame({"bp_rp": [0.3167, 0.0958, 0.2], "abs_g": [12.7641, 12.098, 12.6]})
>>> frame = dd.from_pandas(stars, npartitions=2)
>>> out = albimass.dask.estimate(frame, albimass.Model(), abs_g="abs_g",
...                              atmosphere="DA", extras=False)
>>> out.compute().mass.round(3).tolist()
[0.58, 0.622, 0.685]
"""

__all__ = ["estimate", "sample"]


def estimate(dataframe, model, bp_rp="bp_rp", abs_g=None, prob=None, **options):
    """:meth:`albimass.Model.estimate_table` mapped over a Dask DataFrame.

    Parameters
    ----------
    dataframe : dask.dataframe.DataFrame
    model : albimass.Model
    bp_rp, abs_g, prob, **options
        As for :meth:`albimass.Model.estimate_table`.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy: the input's columns with the result columns added.
    """
    meta = model.estimate_table(dataframe._meta, bp_rp, abs_g, prob, **options)
    return dataframe.map_partitions(model.estimate_table, bp_rp, abs_g, prob, meta=meta,
                                    **options)


def sample(dataframe, model, *columns, **options):
    """:meth:`albimass.Model.sample_table` mapped over a Dask DataFrame.

    Give ``index=`` a column of star numbers (``source_id``) so that each
    star's draws, and so its numbers, do not depend on the partitioning.

    Parameters
    ----------
    dataframe : dask.dataframe.DataFrame
    model : albimass.Model
    *columns, **options
        As for :meth:`albimass.Model.sample_table`.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy: the input's columns with the result columns added.
    """
    options.setdefault("progress", False)  # no bar per partition
    meta = model.sample_table(dataframe._meta, *columns, **options)
    return dataframe.map_partitions(model.sample_table, *columns, meta=meta, **options)
