# Set B (resource 131): matched over the bytes of a file or module as read.
#
# The test marker: any file that holds this text, followed by at least one
# more byte, is detected. It lets a user check the tool the way other
# scanners are checked with a standard test file.
pattern 1 test_marker = text "TARNKILLER-TEST-SAMPLE"
rule 1 test_file counted = $test_marker
