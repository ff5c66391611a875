# The entries of a fetched table page ($1): each row has its delete link.
grep -c 'nat_del.cgi' "$1"
