"""QGIS plugin: the Hilvan algorithms in the Processing toolbox."""


def classFactory(iface):  # noqa: N802 (the name QGIS calls)
    from .plugin import HilvanPlugin

    return HilvanPlugin(iface)
