# Set A (resource 130): matched over the bytes with the top bit of every
# byte flipped, and only when set B found nothing in them.
#
# The test marker: a file holding this text with every byte XOR 0x80,
# followed by at least one more byte, is detected by this second pass only.
pattern 1 flipped_marker = text "TARNKILLER-FLIPPED-SAMPLE"
rule 1 flipped_test_file counted = $flipped_marker
