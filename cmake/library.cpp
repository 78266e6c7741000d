// libravlo: the sources live in the component folders; this unit only anchors the target.
