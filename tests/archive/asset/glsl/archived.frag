// archived fragment shader
