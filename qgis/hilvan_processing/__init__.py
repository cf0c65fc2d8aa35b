"""QGIS plugin: the Hilvan algorithms in the Processing toolbox."""


def classFactory(iface):  # noqa: N802 (the name QGIS calls)
    from .plugin import HilvanPlugin, MissingModulePlugin, missing_module

    # Checked here, when QGIS loads the plugin, so that a missing module is reported once and
    # plainly instead of by every algorithm that runs.
    problem = missing_module()
    if problem:
        return MissingModulePlugin(iface, problem)
    return HilvanPlugin(iface)
