"""What the processes of a campaign's local cluster share. The fork server
its workers are forked from loads this module, so that each worker starts
with the version survey of the scheduler in the campaign's own process."""
import distributed.versions

# distributed surveys the versions of these packages, importing each, in the
# scheduler at each worker's arrival and in each worker as it starts; pandas
# alone takes 0.2 to 0.3 s, a third of a local cluster's start, and a
# campaign hands no pandas object to its workers.
Unsurveyed = {"pandas"}


def trim_version_survey():
    """Leaves Unsurveyed out of the versions this process reports."""
    surveyed = getattr(distributed.versions, "optional_packages", [])
    surveyed[:] = [package for package in surveyed if package[0] not in Unsurveyed]


trim_version_survey()
