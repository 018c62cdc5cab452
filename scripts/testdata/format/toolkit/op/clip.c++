namespace toolkit::op {
int  Clip( int v ){return v;}
}  // namespace toolkit::op
