# Tests that spend most of their time waiting for the service's own clocks (the 25 s
# keep-alive, the 30 s connection bounds, the two minutes before a BitTorrent task gives up
# on peers without the pieces it needs). They start first, so that their waits pass while the
# other tests run instead of adding to the run. A name that no longer exists is ignored.
foreach(name
    TaskEventStream.QuietStreamsGetKeepAlivesAndAClosedOneGivesItsPlaceBack
    ServiceConnections.IdleClientsAreReleasedByTheReceiveTimeout
    ServiceConnections.ThirtyThirdConnectionIsRefusedUntilOneEnds
    DatabaseMigration.EveryOlderVersionReachesTheFreshLayoutBehindABackup
    ServiceStartup.DefaultsApplyWithoutRecognisedOptions
    BtTasksE2E.ATaskWhosePeerAnnouncesNothingFailsAndGivesItsSlotBack)
  set_tests_properties(${name} PROPERTIES COST 1000)
endforeach()
