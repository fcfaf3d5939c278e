// archived copy of a table shader
