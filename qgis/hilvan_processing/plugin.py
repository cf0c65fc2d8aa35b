from qgis.core import Qgis, QgsApplication, QgsMessageLog

INSTALL_HINT = ("install it with 'sudo apt install python3-hilvan', or with "
                "'pip install --no-build-isolation .' in a clone of Hilvan")


def missing_module():
    """The one line to show when the hilvan module cannot be imported, else None."""
    try:
        import hilvan  # noqa: F401
    except ImportError as error:
        return f"Hilvan: the Python module 'hilvan' cannot be imported ({error}); {INSTALL_HINT}."
    return None


class HilvanPlugin:
    """Registers the provider; with hasProcessingProvider it is loaded by qgis_process too."""

    def __init__(self, iface=None):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802
        from .provider import HilvanProvider

        self.provider = HilvanProvider()
        QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None


class MissingModulePlugin:
    """Stands in for the plugin when the module is missing: registers no algorithms and says how
    to install the module, in the message bar and the message log (which qgis_process prints on
    standard error)."""

    def __init__(self, iface, message):
        self.iface = iface
        self.message = message
        self.reported = False

    def report(self):
        if self.reported:
            return
        self.reported = True
        QgsMessageLog.logMessage(self.message, "Hilvan", Qgis.Critical)

    def initProcessing(self):  # noqa: N802
        self.report()

    def initGui(self):  # noqa: N802
        self.report()
        if self.iface is not None:
            self.iface.messageBar().pushCritical("Hilvan", self.message)

    def unload(self):
        pass
