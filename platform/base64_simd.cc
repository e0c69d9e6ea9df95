// Vector paths of the Base64 encoder, chosen at run time.
