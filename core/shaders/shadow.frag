#version 450 core

// Shadow passes without variance maps: depth only.

void main()
{
}
