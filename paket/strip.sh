#!/bin/sh
# strip as dh_strip does for programs: also without the .comment and .note sections, which
# carry nothing at run time.
exec strip --remove-section=.comment --remove-section=.note "$@"
